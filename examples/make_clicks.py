"""Writes 3,000 made-up ad impressions as JSON lines, the same on every run.

    python examples/make_clicks.py > clicks.jsonl

Clicks are more likely on a TV, on two of the sites, and late in the evening:
a model trained on them should find those values among its largest weights.
"""
import json
import random

DEVICES = ["phone", "tablet", "desktop", "tv", "watch"]
SITES = ["%s.example" % name for name in (
    "news", "games", "weather", "recipes", "sports", "travel", "music", "movies",
    "shop", "bank", "mail", "maps", "jobs", "cars", "pets", "books", "health",
    "art", "tech", "kids")]
CLICKY = {"tv": 0.25, "games.example": 0.3, "movies.example": 0.2}


def main():
    rng = random.Random(2026)
    for _ in range(3000):
        device, site, hour = rng.choice(DEVICES), rng.choice(SITES), rng.randrange(24)
        chance = 0.05 + CLICKY.get(device, 0) + CLICKY.get(site, 0) + (0.1 if hour >= 20 else 0)
        print(json.dumps({"click": int(rng.random() < chance), "device": device,
                          "site": site, "hour": hour}))


if __name__ == "__main__":
    main()
