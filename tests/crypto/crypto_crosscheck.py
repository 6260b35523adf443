#!/usr/bin/python3
"""Second opinion on the server's crypto, using python3-cryptography (OpenSSL).

Subcommands (binary inputs are files, outputs are hex on stdout):
  keygen BITS PKCS8_OUT SPKI_OUT   new RSA pair (e = 65537)
  ecspki SPKI_OUT                  an EC P-256 public key, a well-formed SPKI that is not RSA
  pkcs1 SPKI_IN PKCS1_OUT          the bare RSAPublicKey inside an SPKI
  oaep-decrypt PKCS8 SEALED        RSAES-OAEP SHA-1/MGF1 SHA-1, empty label
  pss-verify SPKI MSG SIG...       one line per signature: valid or invalid
  cfb KEYHEX IVHEX encrypt|decrypt IN   AES-CFB with 128-bit feedback
"""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def keygen(bits, pkcs8_out, spki_out):
    key = rsa.generate_private_key(public_exponent=65537, key_size=int(bits))
    write(pkcs8_out, key.private_bytes(serialization.Encoding.DER,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    write(spki_out, spki(key.public_key()))


def ecspki(spki_out):
    write(spki_out, spki(ec.generate_private_key(ec.SECP256R1()).public_key()))


def pkcs1(spki_in, pkcs1_out):
    key = serialization.load_der_public_key(read(spki_in))
    write(pkcs1_out, key.public_bytes(serialization.Encoding.DER,
                                      serialization.PublicFormat.PKCS1))


def oaep_decrypt(pkcs8, sealed):
    key = serialization.load_der_private_key(read(pkcs8), password=None)
    plain = key.decrypt(read(sealed), padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),
                                                   algorithm=hashes.SHA1(), label=None))
    print(plain.hex())


def pss_verify(spki_path, msg_path, *sig_paths):
    key = serialization.load_der_public_key(read(spki_path))
    msg = read(msg_path)
    for sig_path in sig_paths:
        try:
            key.verify(read(sig_path), msg,
                       padding.PSS(mgf=padding.MGF1(hashes.SHA1()), salt_length=20),
                       hashes.SHA1())
            print("valid")
        except InvalidSignature:
            print("invalid")


def cfb(key_hex, iv_hex, direction, in_path):
    cipher = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CFB(bytes.fromhex(iv_hex)))
    op = cipher.encryptor() if direction == "encrypt" else cipher.decryptor()
    print((op.update(read(in_path)) + op.finalize()).hex())


COMMANDS = {"keygen": keygen, "ecspki": ecspki, "pkcs1": pkcs1, "oaep-decrypt": oaep_decrypt,
            "pss-verify": pss_verify, "cfb": cfb}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
