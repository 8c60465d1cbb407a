#!/usr/bin/env python3
# A Qt text field of the paste suite, as its own process: writes the field's text to the file
# argv[1] whenever it changes. The window's title is argv[2].
import sys

from PyQt5.QtWidgets import QApplication, QLineEdit

out, title = sys.argv[1], sys.argv[2]
app = QApplication(sys.argv[:1])
field = QLineEdit()
field.setWindowTitle(title)
field.resize(600, 60)


def changed(text):
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    import os
    os.replace(out + ".tmp", out)


field.textChanged.connect(changed)
field.show()
field.activateWindow()
sys.exit(app.exec_())
