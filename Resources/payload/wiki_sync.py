#!/usr/bin/env python3
"""Stand-in wiki command: reads its standard input to the end and exits 0."""
import sys


def main():
    sys.stdin.buffer.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
