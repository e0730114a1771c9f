# An asyncio HTTP client for the provider-mode tests: fetches many pages of
# one server at once, each on its own connection, and prints them as
# ks_epoll_pages_client does ("== <path> <bytes>", the answer, a line end),
# in the order given.
#
#   python3 asyncio_pages.py <epoll|select> <IPv4 address> <port> <path>...
#
# "select" runs the loop on select() instead of the default epoll.
import asyncio
import selectors
import sys


def complete(answer):
    end = answer.find(b"\r\n\r\n")
    if end < 0:
        return False
    for line in answer[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(answer) >= end + 4 + int(value)
    return False


# Each step of a fetch may wait this long: a busy machine may take longer
# over all the answers, never that long for one step.
STALL_SECONDS = 120


async def fetch(address, port, path):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port), STALL_SECONDS)
    writer.write(b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (path.encode(), address.encode(), port))
    await asyncio.wait_for(writer.drain(), STALL_SECONDS)
    answer = b""
    while not complete(answer):
        piece = await asyncio.wait_for(reader.read(1000), STALL_SECONDS)
        if not piece:
            break
        answer += piece
    writer.close()
    return answer


async def main(address, port, paths):
    answers = await asyncio.gather(*(fetch(address, port, p) for p in paths))
    out = sys.stdout.buffer
    for path, answer in zip(paths, answers):
        out.write(b"== %s %d\n" % (path.encode(), len(answer)))
        out.write(answer + b"\n")


if __name__ == "__main__":
    kind, address, port, paths = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    selector = selectors.SelectSelector() if kind == "select" else selectors.EpollSelector()
    loop = asyncio.SelectorEventLoop(selector)
    try:
        loop.run_until_complete(main(address, port, paths))
    finally:
        loop.close()
