"""A small GTK window titled "Drag source" that offers one address (text/uri-list) to every drag
that starts on it, as a file manager or a browser's address bar does.
Run with Debian's Python (python3-gi):  drag_source.py <uri>"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    uri = sys.argv[1]
    window = Gtk.Window(title="Drag source")
    window.set_default_size(160, 160)
    window.move(0, 0)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                        [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                        Gdk.DragAction.COPY | Gdk.DragAction.LINK)
    box.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris([uri]))
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
