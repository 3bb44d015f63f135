#!/usr/bin/env python3
# Draws the window's small images (indicator, search button, program icon) without any image tool:
# PNG, ICO (32-bit bitmap) and an animated GIF written byte by byte. Run it here to make them again.
import math, struct, zlib

def canvas(w, h):
    return [[(0, 0, 0, 0) for _ in range(w)] for _ in range(h)]

def disc(img, cx, cy, r, color, soft=1.0):
    for y in range(len(img)):
        for x in range(len(img[0])):
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            a = max(0.0, min(1.0, (r - d) / soft + 0.5))
            if a > 0:
                old = img[y][x]
                na = a * color[3] / 255 + old[3] / 255 * (1 - a * color[3] / 255)
                if na > 0:
                    mix = lambda i: int((color[i] * a * color[3] / 255 + old[i] * old[3] / 255 * (1 - a * color[3] / 255)) / na)
                    img[y][x] = (mix(0), mix(1), mix(2), int(na * 255))

def ring(img, cx, cy, r, width, color):
    for y in range(len(img)):
        for x in range(len(img[0])):
            d = abs(math.hypot(x + 0.5 - cx, y + 0.5 - cy) - r)
            a = max(0.0, min(1.0, width / 2 - d + 0.5))
            if a > 0:
                img[y][x] = (color[0], color[1], color[2], max(img[y][x][3], int(a * color[3])))

def line(img, x0, y0, x1, y1, width, color):
    n = int(max(abs(x1 - x0), abs(y1 - y0)) * 3) + 1
    for i in range(n + 1):
        t = i / n
        disc(img, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, width / 2, color)

def png(img, path):
    h, w = len(img), len(img[0])
    raw = b''.join(b'\0' + bytes(c for px in row for c in px) for row in img)
    chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) + \
        chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    open(path, 'wb').write(data)

def ico(img, path):
    h, w = len(img), len(img[0])
    pixels = b''.join(bytes((px[2], px[1], px[0], px[3])) for row in reversed(img) for px in row)
    mask_row = ((w + 31) // 32) * 4
    mask = b'\0' * (mask_row * h)
    header = struct.pack('<IiiHHIIiiII', 40, w, h * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    body = header + pixels + mask
    open(path, 'wb').write(struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', w, h, 0, 0, 1, 32, len(body), 22) + body)

def gif(frames, path, delay=8):
    # One shared palette: index 0 transparent, then the colours the frames use.
    palette = [(0, 0, 0)]
    def index(px):
        if px[3] < 128: return 0
        c = (px[0], px[1], px[2])
        if c not in palette: palette.append(c)
        return palette.index(c)
    indexed = [[index(px) for row in f for px in row] for f in frames]
    bits = max(2, (len(palette) - 1).bit_length())
    size = 1 << bits
    table = b''.join(bytes(c) for c in palette) + b'\0' * 3 * (size - len(palette))
    h, w = len(frames[0]), len(frames[0][0])
    out = b'GIF89a' + struct.pack('<HHBBB', w, h, 0x80 | (bits - 1), 0, 0) + table
    out += b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
    for data in indexed:
        out += b'\x21\xf9\x04\x09' + struct.pack('<H', delay) + b'\x00\x00'
        out += b'\x2c' + struct.pack('<HHHHB', 0, 0, w, h, 0)
        # LZW without compression: a clear code before every (size - 2) literal codes keeps the code width fixed.
        code_bits = bits + 1
        clear, end = size, size + 1
        codes = []
        for i, v in enumerate(data):
            if i % (size - 2) == 0: codes.append(clear)
            codes.append(v)
        codes.append(end)
        acc, nacc, stream = 0, 0, bytearray()
        for c in codes:
            acc |= c << nacc; nacc += code_bits
            while nacc >= 8:
                stream.append(acc & 0xff); acc >>= 8; nacc -= 8
        if nacc: stream.append(acc & 0xff)
        out += bytes([bits])
        for i in range(0, len(stream), 255):
            block = stream[i:i + 255]
            out += bytes([len(block)]) + bytes(block)
        out += b'\0'
    open(path, 'wb').write(out + b'\x3b')

PLUM = (81, 4, 71, 255)

# Stopped: a red disc with a white bar.
img = canvas(32, 32); disc(img, 16, 16, 14, (200, 40, 40, 255)); line(img, 9, 16, 23, 16, 4, (255, 255, 255, 255))
png(img, 'stop_32.png')
# Idle: a green disc with a tick.
img = canvas(32, 32); disc(img, 16, 16, 14, (46, 160, 67, 255))
line(img, 9, 16.5, 14, 21.5, 3.5, (255, 255, 255, 255)); line(img, 14, 21.5, 23, 11, 3.5, (255, 255, 255, 255))
ico(img, 'finish.ico')
# Search button: a magnifier.
img = canvas(48, 48); ring(img, 20, 20, 12, 5, PLUM); line(img, 29, 29, 41, 41, 7, PLUM)
png(img, 'find_48.png')
# Busy: eight dots, one bright, turning.
frames = []
for k in range(8):
    img = canvas(16, 16)
    for i in range(8):
        a = 2 * math.pi * i / 8
        shade = 255 if i == k else (170 if (k - i) % 8 == 1 else 110)
        disc(img, 8 + 5.5 * math.cos(a), 8 + 5.5 * math.sin(a), 1.6, (shade // 3, 0, shade // 3 + 40, 255), 0.01)
    frames.append(img)
gif(frames, 'busy.gif')
# Program icon: a plum disc with a white magnifier.
img = canvas(64, 64); disc(img, 32, 32, 30, PLUM)
ring(img, 28, 28, 12, 5, (255, 255, 255, 255)); line(img, 37, 37, 48, 48, 7, (255, 255, 255, 255))
png(img, 'koriva-searcher.png')
