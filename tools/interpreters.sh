# Sourced by the tools: finds the interpreters the module is built and tested with.
#   reference_python: CPython 3.7 (or, where 3.7 is missing, the oldest CPython 3);
#   newest_python:    the newest CPython 3 on the machine.
# Interpreters come from pyenv when it is there, otherwise from PATH.

_pythons() {
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  if [[ -d "$pyenv_root/versions" ]]; then
    ls -d "$pyenv_root"/versions/3.* 2>/dev/null |
      grep -E '/3\.[0-9]+\.[0-9]+$' | sort -t. -k2,2n -k3,3n |
      while read -r dir; do [[ -x "$dir/bin/python3" ]] && echo "$dir/bin/python3"; done
  fi
  if ! [[ -d "$pyenv_root/versions" ]]; then command -v python3; fi
}

_minor_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

reference_python() {
  local python
  for python in $(_pythons); do
    if [[ "$(_minor_of "$python")" == "3.7" ]]; then echo "$python"; return; fi
  done
  # No 3.7: the oldest CPython 3 the module supports (3.7 or later).
  for python in $(_pythons); do
    if "$python" -c 'import sys; sys.exit(sys.version_info < (3, 7))'; then echo "$python"; return; fi
  done
}

newest_python() { _pythons | tail -n 1; }

# .venv/py3.7, .venv/py3.13, ... under the project root.
venv_dir() { echo "$root/.venv/py$(_minor_of "$1")"; }

# The pybind11 requirement for an interpreter: 2.9.2 up to CPython 3.10, the
# release the module's Python-side behaviour is written against; 2.13.6 from
# 3.11 on, which 2.9.2 predates. pyproject.toml and CMakeLists.txt say the same.
pybind11_requirement() {
  if "$1" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
    echo "pybind11==2.13.6"
  else
    echo "pybind11==2.9.2"
  fi
}
