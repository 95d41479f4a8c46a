"""The telemetry tokens as jwcrypto (a JWE implementation we did not write)
seals and opens them: the key is the "oct" JWK whose "k" is the SHA-256 digest
of the password, the header {"alg":"dir","enc":"A256GCM","zip":"DEF"}.

  jwe_peer.py seal PASSWORD PAYLOAD   prints the compact token
  jwe_peer.py open PASSWORD TOKEN     prints the payload text as opened
"""
import base64
import hashlib
import json
import sys

from jwcrypto import jwe, jwk


def key_for(password: str) -> jwk.JWK:
    digest = hashlib.sha256(password.encode("utf-8")).digest()
    k = base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")
    return jwk.JWK(kty="oct", k=k)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("seal", "open"):
        sys.stderr.write("usage: jwe_peer.py seal|open PASSWORD PAYLOAD|TOKEN\n")
        return 2
    command, password, text = argv[1:]
    key = key_for(password)
    try:
        if command == "seal":
            header = {"alg": "dir", "enc": "A256GCM", "zip": "DEF"}
            token = jwe.JWE(text.encode("utf-8"), protected=json.dumps(header))
            token.add_recipient(key)
            sys.stdout.write(token.serialize(compact=True))
        else:
            token = jwe.JWE()
            token.deserialize(text, key=key)
            sys.stdout.buffer.write(token.payload)
    except Exception as e:  # the test reads the reason
        sys.stderr.write(f"jwcrypto: {type(e).__name__}: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
