"""The package's mirrors of the contract against the sources they mirror: the project's version
in the top CMakeLists.txt, the rates, limits and function names of wire/, and the error codes of
the client library's header. Read from the source files, so that any of them that changes
without the package fails here (no server, no library needed)."""

from __future__ import annotations

import ctypes
import re
from pathlib import Path
from typing import Dict, List

import pytest
from conftest import PYTHON_DIR, ROOT

import quorvel
from quorvel import _library

WIRE = ROOT / "wire"


def _text(path: Path) -> str:
    return path.read_text(encoding="utf-8")


def project_version() -> str:
    found = re.search(r"^project\(quorvel VERSION ([0-9.]+)", _text(ROOT / "CMakeLists.txt"), re.M)
    assert found, "no project(quorvel VERSION ...) in CMakeLists.txt"
    return found.group(1)


def wire_constants(*names: str) -> Dict[str, int]:
    """The integer constants `inline constexpr TYPE NAME = VALUE;` of the wire/ headers, with
    VALUE a number or an expression of numbers and constants defined before it."""
    definition = re.compile(r"^inline constexpr (?:unsigned )?[\w:]+ (k\w+) = ([^;{]+);", re.M)
    pending: Dict[str, str] = {}
    for header in sorted(WIRE.glob("*.h")):
        for name, value in definition.findall(_text(header)):
            expression = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)[uU]?[lL]{0,2}\b", r"\1", value.strip())
            if re.fullmatch(r"[\w\s+\-*()]+", expression):  # not a string, a cast, a call
                pending[name] = expression
    # Each header uses the constants of the headers it includes: resolved until nothing moves.
    known: Dict[str, int] = {}
    while pending:
        resolved = {}
        for name, expression in pending.items():
            try:
                resolved[name] = int(eval(expression, {"__builtins__": {}}, dict(known)))
            except NameError:
                continue
        if not resolved:
            break
        known.update(resolved)
        for name in resolved:
            del pending[name]
    missing = [name for name in names if name not in known]
    assert not missing, f"not found in wire/: {missing}"
    return {name: known[name] for name in names}


def braced_list(path: Path, name: str) -> List[str]:
    """The items of the braced initializer of `name` in `path`."""
    found = re.search(rf"\b{name}\b[^=]*=\s*\{{([^}}]*)\}}", _text(path))
    assert found, f"no {name} in {path}"
    return [item.strip() for item in found.group(1).split(",") if item.strip()]


def test_version_is_the_projects() -> None:
    assert quorvel.__version__ == project_version()


def test_pyproject_takes_the_version_from_the_package() -> None:
    tomllib = pytest.importorskip("tomllib")
    pyproject = tomllib.loads(_text(PYTHON_DIR / "pyproject.toml"))
    assert "version" not in pyproject["project"]
    assert "version" in pyproject["project"]["dynamic"]
    dynamic = pyproject["tool"]["setuptools"]["dynamic"]["version"]
    assert dynamic == {"attr": "quorvel.__version__"}


def test_rates_are_the_servers() -> None:
    rates = tuple(int(item) for item in braced_list(WIRE / "rates.h", "kSupportedRates"))
    assert len(rates) == 15
    assert quorvel.BAUD_RATES == rates


@pytest.mark.parametrize(
    "mirror, value, name",
    [
        ("quorvel.MAX_WRITE", quorvel.MAX_WRITE, "kMaxWriteCount"),
        ("quorvel.MAX_BLOCK", quorvel.MAX_BLOCK, "kMaxBlockLength"),
        ("quorvel.MAX_FRAME", quorvel.MAX_FRAME, "kMaxFrameLength"),
        ("quorvel.MAX_FRAMES_AT_ONCE", quorvel.MAX_FRAMES_AT_ONCE, "kMaxQueuedAlwaysDelivered"),
        ("_library.MAX_PORTS", _library.MAX_PORTS, "kMaxPorts"),
        ("_library.MAX_HANDLES", _library.MAX_HANDLES, "kMaxClients"),
        ("_library.PORT_NAME_SIZE", _library.PORT_NAME_SIZE, "kPortNameSize"),
        ("_library.CALL_IDS", _library.CALL_IDS, "kStatisticsCallIds"),
        ("_library.REASON_TEXT_SIZE", _library.REASON_TEXT_SIZE, "kReasonTextSize"),
        ("_library.PORT_WAITING", _library.PORT_WAITING, "kPortWaiting"),
        ("quorvel.LINE", quorvel.LINE, "kLineType"),
        ("quorvel.LINE_PIECE", quorvel.LINE_PIECE, "kLinePieceType"),
        ("quorvel.CHUNK", quorvel.CHUNK, "kChunkType"),
        ("quorvel.MAX_PAYLOAD", quorvel.MAX_PAYLOAD, "kMaxPayload"),
    ],
)
def test_limits_are_the_contracts(mirror: str, value: int, name: str) -> None:
    assert value == wire_constants(name)[name], f"{mirror} is not wire/'s {name}"


def test_framings_are_the_contracts() -> None:
    names = tuple(item.strip('"') for item in braced_list(WIRE / "framing.h", "kFramingNames"))
    assert quorvel.FRAMINGS == names
    assert len(names) == wire_constants("kFramingCount")["kFramingCount"]
    # The values, 0 up, in the order of the names, each the name of its enumerator; the same in
    # the library's header.
    body = re.search(r"enum class Framing : uint32_t \{([^}]*)\}", _text(WIRE / "framing.h"))
    assert body, "no Framing in wire/framing.h"
    wire = [(name.lower(), int(number))
            for name, number in re.findall(r"^\s+(\w+) = (\d+),", body.group(1), re.M)]
    assert wire == [(name, value) for value, name in enumerate(names)]
    header = re.findall(r"^\s+QUORVEL_FRAMING_(\w+) = (\d+)", _text(ROOT / "client" / "quorvel.h"),
                        re.M)
    assert [(name.lower(), int(number)) for name, number in header] == wire
    for name in ("LINE", "LINE_PIECE", "CHUNK", "MAX_PAYLOAD"):
        defined = re.search(rf"^#define QUORVEL_{name} (0x[0-9A-Fa-f]+|\d+)",
                            _text(ROOT / "client" / "quorvel.h"), re.M)
        assert defined and int(defined.group(1), 0) == getattr(quorvel, name), name


def test_call_names_are_the_function_names() -> None:
    names = tuple(item.strip('"') for item in braced_list(WIRE / "functions.h", "kFunctionNames"))
    assert quorvel._CALL_NAMES == names
    assert len(names) == wire_constants("kFunctionCount")["kFunctionCount"]
    # The ids, 1 up, in the order of the names, each the name of its enumerator.
    ids = re.findall(r"^\s+(\w+) = (\d+),", _text(WIRE / "functions.h"), re.M)
    assert [int(number) for _, number in ids] == list(range(1, len(names) + 1))
    snake = [re.sub(r"(?<!^)([A-Z])", r"_\1", enumerator).lower() for enumerator, _ in ids]
    assert snake == list(names)


def test_error_codes_are_the_librarys() -> None:
    codes = {int(number): name for name, number in
             re.findall(r"^\s+QUORVEL_(OK|ERROR_\w+) = (\d+)", _text(ROOT / "client" / "quorvel.h"),
                        re.M)}
    codes = {code: name.removeprefix("ERROR_") for code, name in codes.items()}
    assert codes.pop(0) == "OK"
    assert set(quorvel._ERRORS) == set(codes)
    for code, name in codes.items():
        # INVALID_ARGUMENT is InvalidArgument, PROTOCOL is ProtocolError, SYSTEM SystemObjectError.
        camel = "".join(part.capitalize() for part in name.split("_"))
        assert quorvel._ERRORS[code].__name__.startswith(camel), (code, name)


def test_reasons_are_the_contracts() -> None:
    # wire/reasons.h: ConnectReason's enumerators, as Reason's members in upper case.
    body = re.search(r"enum class ConnectReason : uint32_t \{([^}]*)\}", _text(WIRE / "reasons.h"))
    assert body, "no ConnectReason in wire/reasons.h"
    wire = {re.sub(r"(?<!^)([A-Z])", r"_\1", name).upper(): int(number)
            for name, number in re.findall(r"^\s+(\w+) = (\d+),", body.group(1), re.M)}
    assert len(wire) == wire_constants("kConnectReasonCount")["kConnectReasonCount"]
    # quorvel.h: the same codes as QUORVEL_REASON_*, and UNKNOWN.
    header = {name: int(number) for name, number in
              re.findall(r"^\s+QUORVEL_REASON_(\w+) = (\d+)", _text(ROOT / "client" / "quorvel.h"),
                         re.M)}
    assert header == dict(wire, UNKNOWN=header.get("UNKNOWN"))
    assert {member.name: member.value for member in quorvel.Reason} == header
    # Each reason but NONE raises a ConnectFailed of its own.
    assert set(quorvel._REASONS) == set(wire.values()) - {0}
    for code, exception in quorvel._REASONS.items():
        assert issubclass(exception, quorvel.ConnectFailed) and exception.reason == code


# The ctypes type that stands for each C type of quorvel.h: buffers and strings go as bytes.
_C_TYPES = {
    "void": None,
    "int": ctypes.c_int,
    "quorvel_error": ctypes.c_int,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "size_t": ctypes.c_size_t,
    "float": ctypes.c_float,
    "quorvel_client*": ctypes.c_void_p,
    "quorvel_client**": ctypes.POINTER(ctypes.c_void_p),
    "const char*": ctypes.c_char_p,
    "const void*": ctypes.c_char_p,
    "unsigned char*": ctypes.c_char_p,
    "int*": ctypes.POINTER(ctypes.c_int),
    "int32_t*": ctypes.POINTER(ctypes.c_int32),
    "size_t*": ctypes.POINTER(ctypes.c_size_t),
    "quorvel_statistics_snapshot*": ctypes.POINTER(_library.StatisticsSnapshot),
    "quorvel_connect_failure*": ctypes.POINTER(_library.ConnectFailure),
    "quorvel_port_info*": ctypes.POINTER(_library.PortInfo),
    "const quorvel_connect_options*": ctypes.POINTER(_library.ConnectOptions),
}


def header_functions() -> Dict[str, tuple]:
    """Every function that quorvel.h exports: name -> (result type, [argument types])."""
    found = re.findall(r"QUORVEL_CLIENT_EXPORT\s+([\w\s*]+?)\s*\b(quorvel_\w+)\(([^)]*)\);",
                       _text(ROOT / "client" / "quorvel.h"))
    functions = {}
    for result, name, arguments in found:
        types = []
        for argument in arguments.split(","):
            argument = " ".join(argument.split())
            if argument in ("void", ""):
                continue
            types.append(re.sub(r"\s*\b\w+$", "", argument).replace(" *", "*"))
        functions[name] = (result.replace(" *", "*"), types)
    return functions


def test_prototypes_are_the_headers() -> None:
    functions = header_functions()
    assert "quorvel_wake" in functions and "quorvel_open" in functions
    assert set(_library.PROTOTYPES) == set(functions), "a function of quorvel.h is not bound"
    for name, (result, arguments) in functions.items():
        declared_result, declared_arguments = _library.PROTOTYPES[name]
        assert declared_result is _C_TYPES[result], (name, result)
        assert declared_arguments == [_C_TYPES[a] for a in arguments], (name, arguments)
    assert set(_library.OPTIONAL) <= set(functions)
