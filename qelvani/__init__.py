"""Qelvani: a Lisp-family language on CPython.

The native runtime lives in ``qelvani.lib``; ``qelvani.exceptions`` holds the
exception classes that the runtime raises from Python-level modules.
"""
