"""What pcxflt hands back about the pages it read and the files it wrote."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class Damage:
    """What a read found wrong with a page that loaded all the same: `page`
    its index from 0, `row` the row (from 1) in which its data ends (the
    rows after it are made up), or None when the data does not run out (a
    header that says stored raw), and `message` pcxtool's words for it."""

    page: int
    row: object
    message: str


@dataclasses.dataclass(frozen=True)
class Written:
    """A file a conversion or a save wrote, complete under its name: `path`
    (str), its size in `bytes`, the SHA-256 of its bytes as 64 lowercase
    hexadecimal digits, the indices (from 0) in the source of the `pages` it
    holds, and the `damage` (tuple of Damage) those pages were read with."""

    path: str
    bytes: int
    sha256: str
    pages: tuple
    damage: tuple
