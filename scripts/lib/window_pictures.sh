# Sourced by scripts/demo.sh: finding one window of a program on an X
# display and taking its picture once it is painted. DISPLAY and XAUTHORITY
# must name the display.

# ks_find_window SECONDS NAME-REGEX [CLASSNAME-REGEX]: prints the id of the
# topmost visible window whose title matches (and whose WM_CLASS instance
# matches, when given), waiting up to SECONDS for it; nothing when none
# came. One search matches one pattern, so the two are looked up apart and
# their windows in common taken. xdotool gives up a search when a window
# goes away under it (the toolkit's short-lived windows do), so each look is
# a search of its own.
ks_find_window() {
  local name=$2 class=${3:-} named found end=$((SECONDS + $1))
  while [ "$SECONDS" -le "$end" ]; do
    named=$(xdotool search --onlyvisible --name "$name" 2>/dev/null || true)
    if [ -n "$named" ] && [ -n "$class" ]; then
      found=$(xdotool search --onlyvisible --classname "$class" 2>/dev/null | grep -Fx -f <(echo "$named") | tail -n1 || true)
    else
      found=$(echo "$named" | tail -n1)
    fi
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
    sleep 0.2
  done
  return 0
}
# (xdotool lists windows bottom to top: the last one found is on top.)

# ks_shoot_window WINDOW FILE [PART]: saves WINDOW's picture as FILE (PNG)
# once it is painted. The display has no window manager and no compositor, so a
# picture shows whatever lies over the window, and a part of it that was
# just uncovered or not yet drawn is black until its owner draws it (an HTML
# view is drawn by a process of its own, seconds later). So the window is
# raised before each look, and a look counts when it agrees with the one
# half a second before, holds more than a few colours and is black in at
# most 2% of its area; PART, an ImageMagick crop geometry, names a part of
# the window that must hold more than a few colours too (where an HTML view
# shows its page: before the page is drawn it is one colour). After 60 seconds the last look is kept and the
# function says so. False when the window is gone.
ks_shoot_window() {
  local window=$1 file=$2 part=${3:-} part_colours look=$2.look.png last=$2.last.png colours black
  rm -f "$last"
  for _ in $(seq 120); do
    xdotool windowraise "$window" 2>/dev/null || true
    if ! import -window "$window" "$look" 2>/dev/null; then
      rm -f "$look" "$last"
      return 1
    fi
    colours=$(identify -format '%k' "$look" 2>/dev/null || echo 0)
    if [ -n "$part" ]; then
      part_colours=$(convert "$look" -crop "$part" +repage -format '%k' info: 2>/dev/null || echo 0)
      [ "$part_colours" -lt "$colours" ] && colours=$part_colours
    fi
    black=$(convert "$look" -colorspace gray -threshold 0 -negate -format '%[fx:mean <= 0.02 ? 1 : 0]' info: \
      2>/dev/null || echo 0)
    if [ -e "$last" ] && [ "$colours" -ge 16 ] && [ "$black" = 1 ] \
        && [ "$(compare -metric AE "$last" "$look" null: 2>&1 || true)" = 0 ]; then
      mv -f "$look" "$file"
      rm -f "$last"
      return 0
    fi
    mv -f "$look" "$last"
    sleep 0.5
  done
  echo "  (the picture $(basename "$file") was taken before the window had settled)"
  mv -f "$last" "$file"
  return 0
}
