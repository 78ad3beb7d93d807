"""Writes the images of the image tests with Pillow, and Pillow's reading of each.

python write_reference_images.py <folder>: for each format, <name>.<ext> and <name>.rgb (the
decoded pixels as 8-bit RGB rows); for PNG and JPEG also <name>.224.rgb, the image resized to
224 x 224 with Pillow's LANCZOS filter.
"""
import math
import sys
from pathlib import Path

from PIL import Image


def picture(width, height):
    image = Image.new("RGB", (width, height))
    image.putdata([
        (int(127.5 + 127.5 * math.sin(x / 23.0) * math.cos(y / 31.0)),
         (x * 255) // (width - 1),
         int(127.5 + 127.5 * math.sin((x + y) / 57.0)))
        for y in range(height) for x in range(width)
    ])
    return image


def main(folder):
    folder = Path(folder)
    large = picture(640, 480)
    small = picture(40, 30)
    for name, image, options in [
        ("png", large, {}),
        ("jpeg", large, {"quality": 95}),
        ("tiff", small, {}),
        ("gif", small.quantize(64), {}),
        ("qoi", small, {}),
    ]:
        path = folder / f"image.{name}"
        image.save(path, **options)
        with Image.open(path) as read:
            rgb = read.convert("RGB")
            (folder / f"{name}.rgb").write_bytes(rgb.tobytes())
            if name in ("png", "jpeg"):
                (folder / f"{name}.224.rgb").write_bytes(rgb.resize((224, 224), Image.LANCZOS).tobytes())


if __name__ == "__main__":
    main(sys.argv[1])
