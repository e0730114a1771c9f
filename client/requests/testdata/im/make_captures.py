#!/usr/bin/env python3
"""Writes the instant-messaging captures the monitor tests replay.

Each capture is one connection as the filters see it: chunks of bytes in
arrival order, "in" from the server, "out" from the user's own client. The
bytes are built here from the protocols' published framing, so a reader can
see what every chunk holds; run this script again after changing it.
"""
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def write(name, conn, im_type, chunks, notes):
    lines = [f"# {n}" for n in notes]
    lines += [f"connection {conn}", f"type {im_type}"]
    for direction, data, note in chunks:
        lines.append(f"# {note}")
        lines.append(direction)
        for i in range(0, len(data), 16):
            lines.append(" ".join(f"{b:02x}" for b in data[i:i + 16]))
    (HERE / name).write_text("\n".join(lines) + "\n")


# --- OSCAR (AIM and ICQ) ---------------------------------------------------
seq = 0


def flap(channel, data):
    global seq
    seq += 1
    return b"*" + bytes([channel]) + struct.pack(">HH", seq & 0xFFFF, len(data)) + data


def snac(family, subtype, data):
    return flap(2, struct.pack(">HHHI", family, subtype, 0, 0) + data)


def tlv(t, value):
    return struct.pack(">HH", t, len(value)) + value


def name(s):
    return bytes([len(s)]) + s.encode()


COOKIE = bytes(range(1, 9))


def aim_text(html):
    caps = tlv(0x0501, b"\x01")[0:2] + struct.pack(">H", 1) + b"\x01"
    text = html.encode()
    return caps + struct.pack(">HH", 0x0101, len(text) + 4) + b"\x00\x00\x00\x00" + text


ICQ_RELAY_CAP = bytes.fromhex("094613494c7f11d18222444553540000")


def icq_relay(text):
    body = text.encode() + b"\x00"
    # The type-10001 value: its own length word and the fixed fields up to the
    # message text, which starts 57 bytes after the TLV's type field.
    fixed = struct.pack("<H", 27) + struct.pack("<H", 8) + bytes(16) + b"\x00\x00" + bytes(4) + b"\x00"
    fixed += struct.pack("<H", 0xFFFF) + struct.pack("<H", 14) + struct.pack("<H", 0xFFFF) + bytes(12)
    fixed += b"\x01\x00" + struct.pack("<H", 0) + struct.pack("<H", 1) + struct.pack("<H", len(body))
    assert len(fixed) == 53
    inner = tlv(0x000A, b"\x00\x01") + tlv(0x000F, b"") + tlv(0x2711, fixed + body)
    return struct.pack(">H", 0) + COOKIE + ICQ_RELAY_CAP + inner


def aim_capture():
    hello = struct.pack(">I", 1)
    buddy = snac(3, 11, name("pal 2") + struct.pack(">HH", 0, 2) + tlv(1, b"\x00\x10") +
                 tlv(12, bytes([192, 168, 1, 20]) + struct.pack(">I", 5000) + bytes(29)))
    buddy_nodc = snac(3, 11, name("pal3") + struct.pack(">HH", 0, 1) +
                      tlv(12, bytes([192, 168, 1, 21]) + struct.pack(">I", 0) + bytes(29)))
    incoming = snac(4, 7, COOKIE + struct.pack(">H", 1) + name("Best Friend") + struct.pack(">HH", 0, 1) +
                    tlv(1, b"\x00\x10") + tlv(2, aim_text("<HTML><BODY><FONT>Hi</FONT></BODY></HTML>")))
    outgoing = snac(4, 6, COOKIE + struct.pack(">H", 1) + name("Best Friend") +
                    tlv(2, aim_text("<b>Hello back</b>")) + tlv(3, b""))
    typing = snac(4, 20, COOKIE + struct.pack(">H", 1) + name("Best Friend") + struct.pack(">H", 2))
    write("aim_session.hex", 7, 0, [
        ("out", flap(1, hello + tlv(6, b"cookie")), "sign-on: the client's hello with its login cookie"),
        ("in", flap(1, hello), "the server's hello"),
        ("in", snac(1, 3, struct.pack(">HHH", 1, 3, 4)), "server families"),
        ("out", snac(1, 2, struct.pack(">HHHH", 1, 3, 0x110, 0x629)), "client ready"),
        ("in", buddy + buddy_nodc, "two buddies arrive in one chunk; only the first offers a direct connection"),
        ("in", incoming[:40], "an incoming message, split across two chunks"),
        ("in", incoming[40:] + typing, "the rest of it, and a typing notice"),
        ("out", outgoing, "the user's answer"),
    ], ["AIM: sign-on, buddy arrivals and one message each way"])


def icq_capture():
    status = snac(1, 30, tlv(6, struct.pack(">I", 0)) +
                 tlv(12, bytes([10, 0, 0, 5]) + struct.pack(">I", 4242) + bytes(29)))
    incoming = snac(4, 7, COOKIE + struct.pack(">H", 2) + name("123456789") + struct.pack(">HH", 0, 0) +
                    tlv(5, icq_relay("{\\rtf1\\ansi\\ansicpg1252 Hello\\par }")))
    outgoing = snac(4, 6, COOKIE + struct.pack(">H", 2) + name("123456789") + tlv(5, icq_relay("Hi there")))
    write("icq_session.hex", 8, 3, [
        ("out", flap(1, struct.pack(">I", 1) + tlv(6, b"cookie")), "sign-on"),
        ("out", status, "the client sets its status and advertises its direct-connection port"),
        ("in", incoming, "an incoming server-relay message in RTF"),
        ("out", outgoing, "the answer in the same form"),
    ], ["ICQ: extended status and one server-relay message each way"])


# --- MSN ---------------------------------------------------------------------
def msg(head, body):
    payload = body.encode()
    return f"{head} {len(payload)}\r\n".encode() + payload


MIME = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nX-MMS-IM-Format: FN=Arial; EF=; CO=0\r\n\r\n"
TYPING = "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\nTypingUser: friend@example.com\r\n\r\n\r\n"


def msn_captures():
    write("msn_notification.hex", 10, 1, [
        ("out", b"VER 1 MSNP8 CVR0\r\n", "sign-on: version"),
        ("in", b"VER 1 MSNP8 CVR0\r\n", "the server agrees"),
        ("out", b"USR 2 TWN I kid@example.com\r\n", "the user signs on"),
        ("in", msg("MSG Hotmail Hotmail", "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgsprofile\r\n\r\nProfile"),
         "the service's profile message"),
        ("in", b"XFR 10 SB 207.46.108.38:1863 CKI 17262740.1050826919.32308\r\n",
         "the user opens a conversation: sent to a switchboard"),
        ("in", b"RNG 11752013 207.46.108.37:1863 CKI 849102291.520491113 friend@example.com Friend\r\n",
         "a friend invites the user to a switchboard"),
        ("in", b"XFR 11 SB switchboard.example:1863 CKI 1.2.3\r\n", "a switchboard without a usable address"),
    ], ["MSN notification server: sign-on, a system message and two switchboard transfers"])
    inbound = msg("MSG friend@example.com Friend", MIME + "Hi, are you there?")
    write("msn_switchboard.hex", 11, 1, [
        ("out", b"ANS 1 kid@example.com 849102291.520491113 11752013\r\n", "the user answers the invitation"),
        ("in", b"IRO 1 1 1 friend@example.com Friend\r\n", "who is in the conversation"),
        ("in", inbound[:50], "a message, split across two chunks"),
        ("in", inbound[50:], "the rest of it"),
        ("in", msg("MSG friend@example.com Friend", TYPING), "a typing notice"),
        ("out", msg("MSG 2 U", TYPING), "the user's typing notice"),
        ("out", msg("MSG 3 N", MIME + "Yes, I am"), "the user's answer"),
    ], ["MSN switchboard: one message each way and typing notices"])


# --- Yahoo -------------------------------------------------------------------
SEP = b"\xc0\x80"


def ymsg(service, pairs):
    data = b"".join(str(k).encode() + SEP + v.encode("latin-1") + SEP for k, v in pairs)
    return b"YMSG" + struct.pack(">HHHHII", 16, 0, len(data), service, 0, 0x1234) + data


def yahoo_capture():
    write("yahoo_session.hex", 12, 2, [
        ("out", ymsg(0x57, [(1, "kid")]), "sign-on: the user's name"),
        ("in", ymsg(0x57, [(1, "kid"), (94, "challenge"), (13, "2")]), "the challenge"),
        ("out", ymsg(0x54, [(6, "response"), (0, "kid"), (2, "kid"), (1, "kid")]), "the answer"),
        ("in", ymsg(6, [(5, "kid"), (4, "friend"), (14, "\x1b[31m<font face=\"Arial\" size=\"10\">Hello from Yahoo"),
                        (97, "1")]), "a message from a friend, coloured and in a font tag"),
        ("out", ymsg(6, [(1, "kid"), (5, "friend"), (14, "See you later"), (97, "1")]) +
         ymsg(6, [(1, "kid"), (5, "friend"), (14, " ")]), "two answers in one chunk, the second a lone blank"),
    ], ["Yahoo: sign-on and messages each way"])


aim_capture()
icq_capture()
msn_captures()
yahoo_capture()
