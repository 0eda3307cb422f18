"""A thumbnail of an image as GNOME's file manager makes it.

Nautilus asks gnome-desktop's thumbnail factory, which picks the
thumbnailer entry for the file's MIME type and runs it in its sandbox
(bubblewrap: /usr read-only, the image alone under another name, a scratch
/tmp). This runs the same factory on FILE and checks what comes back.

Usage: /usr/bin/python3 desktop/gnome_thumbnail.py FILE WIDTH HEIGHT [grey]

  grey: the thumbnail must be grey (red = green = blue everywhere), as a CUT
        image is where the sandbox hides the PAL file beside it.

Needs Debian's python3-gi, gir1.2-gnomedesktop-3.0 and bubblewrap. Exit
status 0 when the thumbnail is WIDTH x HEIGHT (and grey if asked).
"""

import sys

import gi

gi.require_version("GnomeDesktop", "3.0")
from gi.repository import Gio, GLib, GnomeDesktop  # noqa: E402


def main(argv):
    if len(argv) not in (4, 5) or (len(argv) == 5 and argv[4] != "grey"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, want = argv[1], (int(argv[2]), int(argv[3]))
    image = Gio.File.new_for_path(path)
    info = image.query_info("standard::content-type,time::modified", Gio.FileQueryInfoFlags.NONE, None)
    mime = info.get_content_type()
    modified = info.get_attribute_uint64("time::modified")
    factory = GnomeDesktop.DesktopThumbnailFactory.new(GnomeDesktop.DesktopThumbnailSize.NORMAL)
    if not factory.can_thumbnail(image.get_uri(), mime, modified):
        print(f"{path}: GNOME has no thumbnailer for {mime}", file=sys.stderr)
        return 1
    try:
        thumbnail = factory.generate_thumbnail(image.get_uri(), mime, None)
    except GLib.Error as error:
        print(f"{path}: the {mime} thumbnailer failed: {error.message}", file=sys.stderr)
        return 1
    got = (thumbnail.get_width(), thumbnail.get_height())
    if got != want:
        print(f"{path}: the thumbnail is {got[0]} x {got[1]}, not {want[0]} x {want[1]}", file=sys.stderr)
        return 1
    if len(argv) == 5:
        channels = thumbnail.get_n_channels()
        stride = thumbnail.get_rowstride()
        pixels = thumbnail.get_pixels()
        for y in range(got[1]):
            for x in range(got[0]):
                at = y * stride + x * channels
                red, green, blue = pixels[at:at + 3]
                if not red == green == blue:
                    print(f"{path}: the thumbnail is not grey: ({red}, {green}, {blue}) at {x},{y}",
                          file=sys.stderr)
                    return 1
    print(f"{path}: {mime}, thumbnail {got[0]} x {got[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
