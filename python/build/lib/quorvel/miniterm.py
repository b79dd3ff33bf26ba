"""pyserial's miniterm with ``quorvel://`` URLs: ``python3 -m quorvel.miniterm
quorvel:///dev/ttyUSB0 9600`` shows what the device sends and sends what is typed, while other
programs share the port. Takes miniterm's own options (``--help``)."""

from __future__ import annotations

from serial.tools import miniterm

import quorvel  # noqa: F401  (registers the quorvel:// URL with pyserial)


def main() -> None:
    """Runs miniterm on the command line's arguments."""
    miniterm.main()


if __name__ == "__main__":
    main()
