# Waiting for the program's windows on an X display, for the scripts that
# drive the real program with keys (the demo, the installed-package test).
# Source it; DISPLAY names the display.

# Windows already handed out by next_window.
seen=" "

# Waits for a window with exactly the caption $1 that next_window has not
# handed out before, and sets `window` to its id. (Not printed: in a command
# substitution the record of windows handed out would be lost.) xdotool's
# search ignores case, so "quorvane" also finds "Quorvane": each hit's
# caption is compared again.
next_window() {
  local w
  for _ in $(seq 400); do
    for w in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
      if [ "$(xdotool getwindowname "$w")" = "$1" ] && [[ "$seen" != *" $w "* ]]; then
        seen="$seen$w "
        sleep 0.3  # let it take the focus
        window=$w
        return 0
      fi
    done
    sleep 0.05
  done
  echo "no window $1" >&2
  return 1
}

# Sends the key $2 to the window $1.
send_key() {
  xdotool windowfocus --sync "$1" key --clearmodifiers "$2"
}
