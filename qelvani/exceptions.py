"""Exceptions of the Qelvani language that the native runtime raises.

The runtime imports this module lazily when a continuation capture needs to
report a prompt that is missing or cannot be reached.
"""


class QelvaniPromptNotFound(LookupError):
    """A shift named a prompt that no enclosing extent established."""


class QelvaniPromptUnreachable(RuntimeError):
    """A prompt exists but a boundary (such as a generator span) hides it."""
