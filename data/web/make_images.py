#!/usr/bin/python3
"""Draws the web interface's images into this folder: the editions' logos,
the signal icons, the interface pictures, the favicons and the language
flags.  Each has the pixel size the pages expect; the bytes are whatever
Pillow writes, and the program sends each file with its own length.  Run it
again (it needs Debian's python3-pil) after changing a picture here, and
commit the files it writes.

    /usr/bin/python3 data/web/make_images.py
"""

from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

HERE = Path(__file__).resolve().parent
FONT = ImageFont.load_default()

# The language codes in the order of the language map, one flag tile each.
LANGUAGES = ("en", "de", "fr", "es", "it", "pt", "jp", "cn", "zh", "kr")
FLAG_COLOURS = ("#1F3A93", "#222222", "#0055A4", "#AA151B", "#008C45",
                "#006600", "#BC002D", "#DE2910", "#FE0000", "#003478")

# name: (width, height, background, text colour, text)
LOGOS = {
    "logo1.png": (106, 68, "#465D6E", "#FFFFFF", "Vyr"),
    "logo1_known.png": (156, 68, "#465D6E", "#FFFFFF", "Vyr print server"),
    "logo1_known_wlan.png": (156, 68, "#465D6E", "#FFFFFF", "Vyr print server WLAN"),
    "logo1_tessane.png": (170, 68, "#262626", "#FFFFFF", "Tessane"),
    "logo1_nuv.png": (140, 85, "#0B5394", "#FFFFFF", "Nuv"),
    "logo2.png": (355, 81, "#F1F1F1", "#465D6E", "Vyr Example Devices"),
    "logo2_known.png": (356, 76, "#F1F1F1", "#465D6E", "Vyr Example Devices print server"),
    "logo2_tessane.png": (312, 41, "#FFFFFF", "#262626", "Tessane Example Printers"),
    "logo2_tessane_a.png": (392, 110, "#FFFFFF", "#262626", "Tessane print server"),
    "logo4_nuv.png": (140, 85, "#FFFFFF", "#0B5394", "Nuv Imaging"),
    "tsnwlan.png": (175, 68, "#262626", "#FFFFFF", "Tessane WLAN"),
    "tsnlan.png": (175, 68, "#262626", "#FFFFFF", "Tessane LAN"),
    "wlan.png": (40, 68, "#FFFFFF", "#262626", "WLAN"),
    "lan.png": (40, 68, "#FFFFFF", "#262626", "LAN"),
}


def centred_text(draw, width, height, text, fill):
    left, top, right, bottom = draw.textbbox((0, 0), text, font=FONT)
    draw.text(((width - (right - left)) / 2 - left, (height - (bottom - top)) / 2 - top),
              text, font=FONT, fill=fill)


def logo(name, width, height, background, colour, text):
    image = Image.new("RGB", (width, height), background)
    draw = ImageDraw.Draw(image)
    draw.rectangle((0, 0, width - 1, height - 1), outline=colour)
    centred_text(draw, width, height, text, colour)
    image.save(HERE / name, optimize=True)


def signal_icon(percent):
    """Five bars, as many filled as the signal has fifths."""
    image = Image.new("RGBA", (30, 27), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    for bar in range(5):
        x = 2 + bar * 6
        top = 24 - (bar + 1) * 4
        filled = bar < percent // 20
        draw.rectangle((x, top, x + 3, 25), fill="#465D6E" if filled else None,
                       outline="#465D6E")
    image.save(HERE / f"wlan{percent:03d}.png", optimize=True)


def flags():
    image = Image.new("RGBA", (498, 30), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    for i, (code, colour) in enumerate(zip(LANGUAGES, FLAG_COLOURS)):
        x = 50 * i
        draw.rectangle((x, 0, x + 47, 29), fill=colour, outline="#000000")
        left, top, right, bottom = draw.textbbox((0, 0), code.upper(), font=FONT)
        draw.text((x + (48 - (right - left)) / 2 - left, (30 - (bottom - top)) / 2 - top),
                  code.upper(), font=FONT, fill="#FFFFFF")
    image.save(HERE / "flags.png", optimize=True)


def favicon(name, colour):
    image = Image.new("RGBA", (16, 16), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.rectangle((1, 4, 14, 11), fill=colour)
    draw.rectangle((4, 1, 11, 4), fill="#FFFFFF", outline=colour)
    draw.rectangle((4, 11, 11, 14), fill="#FFFFFF", outline=colour)
    image.save(HERE / name, sizes=[(16, 16)])


def main():
    for name, (width, height, background, colour, text) in LOGOS.items():
        logo(name, width, height, background, colour, text)
    for percent in range(0, 101, 20):
        signal_icon(percent)
    flags()
    favicon("favicon.ico", "#465D6E")
    favicon("favicon_tessane.ico", "#262626")


if __name__ == "__main__":
    main()
