# Driving the launcher window as a player would, with xdotool on an X display (Xvfb).
# Sourced by the scripted demo and the end-to-end tests. Positions are the login panel's
# fixed control positions, relative to the launcher window.
#   user-name box 515,323 (214 x 29)   password box 515,364 (214 x 29)
#   Remember Me   515,400              close button 740,49
#   settings button 630,49 (34 x 34)

LKS_LAUNCHER_TITLE="Larkspire Launcher"
LKS_TFA_TITLE="Two-Step Login"
LKS_ENGINE_TITLE="Larkspire"

# Prints the id of the first visible window whose whole title is TITLE, waiting up to
# SECONDS for it; fails when none appears.
xd_wait_window() { # TITLE SECONDS
    local title=$1 seconds=$2 id i
    for ((i = 0; i < seconds * 5; i++)); do
        id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1 || true)
        if [[ -n $id ]]; then
            echo "$id"
            return 0
        fi
        sleep 0.2
    done
    return 1
}

# Waits up to SECONDS until no visible window has the whole title TITLE.
xd_wait_gone() { # TITLE SECONDS
    local title=$1 seconds=$2 i
    for ((i = 0; i < seconds * 5; i++)); do
        xdotool search --onlyvisible --name "^${title}\$" >/dev/null 2>&1 || return 0
        sleep 0.2
    done
    return 1
}

xd_click() { # WINDOW X Y
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.2
}

# Replaces the text of the box at X,Y with TEXT.
xd_fill() { # WINDOW X Y TEXT
    xd_click "$1" "$2" "$3"
    xdotool key --clearmodifiers ctrl+a BackSpace
    xdotool type --delay 40 -- "$4"
}

# Types the user name and password, ticks Remember Me when asked, and presses Enter.
xd_login() { # WINDOW USER PASSWORD [remember]
    xd_fill "$1" 622 337 "$2"
    xd_fill "$1" 622 378 "$3"
    if [[ ${4:-} == remember ]]; then
        xd_click "$1" 522 408
    fi
    xd_click "$1" 622 378
    xdotool key Return
}

# Types TEXT into the dialog's focused field (nothing when TEXT is empty) and confirms it.
# Without a window manager keys go to the window under the pointer, so it moves there first.
xd_answer_dialog() { # WINDOW TEXT
    xdotool mousemove --window "$1" 12 12
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    sleep 0.2
    if [[ -n $2 ]]; then
        xdotool type --delay 40 -- "$2"
    fi
    xdotool key Return
}

# Clicks the settings button; its menu opens under it.
xd_open_settings() { # WINDOW
    xd_click "$1" 647 66
}

xd_close_launcher() { # WINDOW
    xd_click "$1" 757 66
}

xd_shot() { # FILE
    mkdir -p "$(dirname "$1")"
    import -window root "$1"
}
