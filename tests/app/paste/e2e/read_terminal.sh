#!/bin/sh
# Runs inside a terminal of the paste suite: writes every byte the terminal sends to its program,
# at once (no line editing), to the file $1, as a shell reading a command line would receive it.
stty -icanon -echo min 1 time 0
exec cat > "$1"
