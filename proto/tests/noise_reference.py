#!/usr/bin/env python3
"""Runs Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s between two parties with fixed keys, using the
independent dissononce implementation, and prints every byte that crosses the wire.

Arguments (hex): initiator static, responder static, initiator ephemeral, responder ephemeral
private keys, psk, prologue, payload 1, payload 2. Output: one "name=hex" line each for message 1,
message 2, the handshake hash and one transport message in each direction (nonces 0 and 1).
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def party(ephemeral):
    dh = NoGenDH(X25519DH(), PrivateKey(ephemeral))
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)


def main(args):
    i_s, r_s, i_e, r_e, psk, prologue, payload1, payload2 = (bytes.fromhex(a) for a in args)
    pattern = PSKPatternModifier(2).modify(IKHandshakePattern())
    dh = X25519DH()
    i_pair = dh.generate_keypair(PrivateKey(i_s))
    r_pair = dh.generate_keypair(PrivateKey(r_s))

    initiator = party(i_e)
    responder = party(r_e)
    initiator.initialize(pattern, True, prologue, s=i_pair, rs=r_pair.public, psks=[psk])
    responder.initialize(pattern, False, prologue, s=r_pair, psks=[psk])

    message1 = bytearray()
    initiator.write_message(payload1, message1)
    responder.read_message(bytes(message1), bytearray())
    message2 = bytearray()
    # Split gives (initiator to responder, responder to initiator) on both sides.
    _, responder_send = responder.write_message(payload2, message2)
    initiator_send, _ = initiator.read_message(bytes(message2), bytearray())

    print("message1=" + message1.hex())
    print("message2=" + message2.hex())
    print("hash=" + initiator.symmetricstate.get_handshake_hash().hex())
    print("transport1=" + initiator_send.encrypt_with_ad(b"", b"ping").hex())
    print("transport2=" + initiator_send.encrypt_with_ad(b"", b"ping again").hex())
    print("transport3=" + responder_send.encrypt_with_ad(b"", b"pong").hex())


if __name__ == "__main__":
    main(sys.argv[1:])
