#!/usr/bin/env python3
"""Records the command bodies ffmpeg sends when it publishes and when it plays.

Runs a loopback RTMP listener that does the plain handshake, reassembles
chunks, answers connect/createStream/publish/play just enough for ffmpeg to
go on, and writes each received command body (the AMF0 payload of a type-20
message) to ffmpeg-<mode>-<n>-<name>.bin next to this script. Usage:
    python3 capture_ffmpeg_commands.py          # both modes
"""
import os
import socket
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(v):
    return b"\x00" + struct.pack(">d", v)


def amf_obj(props):
    out = b"\x03"
    for k, v in props:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def send_message(sock, csid, type_id, stream_id, body, chunk=128):
    header = bytes([csid]) + struct.pack(">I", 0)[1:] + struct.pack(">I", len(body))[1:]
    header += bytes([type_id]) + struct.pack("<I", stream_id)
    out = header + body[:chunk]
    for i in range(chunk, len(body), chunk):
        out += bytes([0xC0 | csid]) + body[i:i + chunk]
    sock.sendall(out)


def amf_name(body):
    n = struct.unpack(">H", body[1:3])[0]
    return body[3:3 + n].decode()


def amf_txn(body):
    n = struct.unpack(">H", body[1:3])[0]
    return struct.unpack(">d", body[4 + n:12 + n])[0]


def serve(conn, mode):
    c0c1 = read_exact(conn, 1537)
    conn.sendall(b"\x03" + b"\x00" * 8 + bytes(range(256)) * 5 + bytes(248) + c0c1[1:])
    read_exact(conn, 1536)
    chunk_in = 128
    streams = {}
    saved = 0
    while True:
        b0 = read_exact(conn, 1)[0]
        fmt, csid = b0 >> 6, b0 & 0x3F
        if csid == 0:
            csid = 64 + read_exact(conn, 1)[0]
        elif csid == 1:
            x = read_exact(conn, 2)
            csid = 64 + x[0] + 256 * x[1]
        st = streams.setdefault(csid, {"len": 0, "type": 0, "ts": 0, "buf": b""})
        if fmt <= 2:
            h = read_exact(conn, [11, 7, 3][fmt])
            ts = int.from_bytes(h[0:3], "big")
            if fmt <= 1:
                st["len"] = int.from_bytes(h[3:6], "big")
                st["type"] = h[6]
            if ts == 0xFFFFFF:
                read_exact(conn, 4)
        take = min(chunk_in, st["len"] - len(st["buf"]))
        st["buf"] += read_exact(conn, take)
        if len(st["buf"]) < st["len"]:
            continue
        body, st["buf"] = st["buf"], b""
        if st["type"] == 1:
            chunk_in = struct.unpack(">I", body)[0] & 0x7FFFFFFF
        if st["type"] != 20:
            continue
        name = amf_name(body)
        saved += 1
        path = os.path.join(HERE, f"ffmpeg-{mode}-{saved}-{name}.bin")
        with open(path, "wb") as f:
            f.write(body)
        print("saved", path, len(body))
        txn = amf_txn(body)
        if name == "connect":
            send_message(conn, 3, 20, 0, amf_str("_result") + amf_num(txn)
                         + amf_obj([("fmsVer", amf_str("FMS/3,0,1,123")),
                                    ("capabilities", amf_num(31))])
                         + amf_obj([("level", amf_str("status")),
                                    ("code", amf_str("NetConnection.Connect.Success")),
                                    ("description", amf_str("Connection succeeded.")),
                                    ("objectEncoding", amf_num(0))]))
        elif name == "createStream":
            send_message(conn, 3, 20, 0, amf_str("_result") + amf_num(txn) + b"\x05" + amf_num(1))
        elif name in ("publish", "play"):
            return


def capture(mode):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    port = listener.getsockname()[1]
    if mode == "publish":
        args = ["-re", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "5", "-c:a", "aac",
                "-f", "flv", f"rtmp://127.0.0.1:{port}/live/stream"]
    else:
        args = ["-i", f"rtmp://127.0.0.1:{port}/vod/clip", "-t", "1", "-f", "null", "-"]
    proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"] + args,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn, _ = listener.accept()
        conn.settimeout(20)
        serve(conn, mode)
        conn.close()
    finally:
        proc.kill()
        proc.wait()
        listener.close()


if __name__ == "__main__":
    for m in sys.argv[1:] or ["publish", "play"]:
        capture(m)
