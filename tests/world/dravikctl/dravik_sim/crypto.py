"""The encrypted blob: base64 of a 12-byte nonce, the AES-256-GCM ciphertext and its tag."""

import binascii
import os


class BlobError(ValueError):
    pass


def new_key():
    return os.urandom(32)


def _site_packages():
    """Puts the installed packages on the path: the double starts without them (python3 -S), as
    only its crypto needs one."""
    import sys
    if "cryptography" in sys.modules:
        return
    import site
    sys.path.extend(p for p in site.getsitepackages() if p not in sys.path)


def _aead(key):
    # Imported late: the module costs a quarter of a second, and most calls need no crypto.
    _site_packages()
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    return AESGCM(key)


def encrypt(plaintext, key):
    """The blob text of plaintext (bytes or text) under a 32-byte key."""
    if isinstance(plaintext, str):
        plaintext = plaintext.encode()
    nonce = os.urandom(12)
    import base64
    return base64.b64encode(nonce + _aead(key).encrypt(nonce, plaintext, None)).decode()


def decrypt(blob_text, key):
    """The plaintext bytes of a blob; BlobError when it is malformed or was sealed with another key."""
    try:
        import base64
        sealed = base64.b64decode(blob_text, validate=True)
    except (binascii.Error, ValueError) as err:
        raise BlobError("illegal base64 data in encrypted blob: %s" % err)
    if len(sealed) < 12:
        raise BlobError("ciphertext too short")
    _site_packages()
    from cryptography.exceptions import InvalidTag
    try:
        return _aead(key).decrypt(sealed[:12], sealed[12:], None)
    except InvalidTag:
        raise BlobError("cipher: message authentication failed")
    except ValueError as err:
        raise BlobError(str(err))
