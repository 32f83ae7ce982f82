# Type stubs of the extension module dududura: its three classes as the module
# defines them. Every argument is positional only; each docstring is the one
# the module itself shows for that method.
from typing import overload

class FeaSlot:
    def __init__(self, arg0: str, arg1: int, arg2: int, arg3: int, /) -> None:
        """__init__(self: dududura.FeaSlot, arg0: str, arg1: int, arg2: int, arg3: int) -> None
"""
    def Info(self, /) -> None:
        """Info(self: dududura.FeaSlot) -> None
"""
    def ValRegister(self, arg0: str, arg1: int, /) -> int:
        """ValRegister(self: dududura.FeaSlot, arg0: str, arg1: int) -> int
"""
    def GetBucketID(self, arg0: str, /) -> list[int]:
        """GetBucketID(self: dududura.FeaSlot, arg0: str) -> list[int]
"""

class FeaHash:
    @overload
    def __init__(self, /) -> None:
        """__init__(*args, **kwargs)
Overloaded function.

1. __init__(self: dududura.FeaHash) -> None

2. __init__(self: dududura.FeaHash, arg0: str) -> None
"""
    @overload
    def __init__(self, arg0: str, /) -> None: ...
    def SlotRegister(self, arg0: str, arg1: int, arg2: int, arg3: int, /) -> int:
        """SlotRegister(self: dududura.FeaHash, arg0: str, arg1: int, arg2: int, arg3: int) -> int
"""
    def FeaHash2FeaName(self, arg0: int, /) -> str:
        """FeaHash2FeaName(self: dududura.FeaHash, arg0: int) -> str
"""
    @overload
    def FeaRegister(self, arg0: str, arg1: str, /) -> list[int]:
        """FeaRegister(*args, **kwargs)
Overloaded function.

1. FeaRegister(self: dududura.FeaHash, arg0: str, arg1: str) -> list[int]

2. FeaRegister(self: dududura.FeaHash, arg0: str, arg1: int) -> list[int]

3. FeaRegister(self: dududura.FeaHash, arg0: str, arg1: float) -> list[int]

4. FeaRegister(self: dududura.FeaHash, arg0: str, arg1: list[float]) -> list[int]

5. FeaRegister(self: dududura.FeaHash, arg0: str, arg1: list[str]) -> list[int]

6. FeaRegister(self: dududura.FeaHash, arg0: str, arg1: list[int]) -> list[int]
"""
    @overload
    def FeaRegister(self, arg0: str, arg1: int, /) -> list[int]: ...
    @overload
    def FeaRegister(self, arg0: str, arg1: float, /) -> list[int]: ...
    @overload
    def FeaRegister(self, arg0: str, arg1: list[float], /) -> list[int]: ...
    @overload
    def FeaRegister(self, arg0: str, arg1: list[str], /) -> list[int]: ...
    @overload
    def FeaRegister(self, arg0: str, arg1: list[int], /) -> list[int]: ...

class LibsvmExtractor:
    @overload
    def __init__(self, /) -> None:
        """__init__(*args, **kwargs)
Overloaded function.

1. __init__(self: dududura.LibsvmExtractor) -> None

2. __init__(self: dududura.LibsvmExtractor, arg0: str, arg1: str, arg2: bool) -> None
"""
    @overload
    def __init__(self, arg0: str, arg1: str, arg2: bool, /) -> None: ...
    def Extract(self, arg0: str, /) -> str:
        """Extract(self: dududura.LibsvmExtractor, arg0: str) -> str
"""
