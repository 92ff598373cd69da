#!/usr/bin/env bash
# completion_test.sh RAVOK_CLI
# Types command lines into real interactive bash, zsh and fish shells in a
# tmux session of its own, presses Tab and reads the screen: what each shell
# offers with the completion ravok-cli writes for it, loaded as the package
# installs it. The ports come from a fake device directory and sysfs tree
# (--device-dir, --sysfs-root on the line), whose console is ttyS0.
set -uo pipefail
cli=$(realpath "$1")
export LC_ALL=C.UTF-8
# The shells are driven at once, each from a subshell: failures are counted
# in a file.
fail() {
    echo "FAIL: $*" >&2
    echo >>"$work/failures"
}
for tool in tmux bash zsh fish; do
    command -v "$tool" >/dev/null ||
        { echo "$tool is missing: install what scripts/packages lists (scripts/test does)" >&2; exit 1; }
done
work=$(mktemp -d)
: >"$work/failures"
socket=$work/tmux.socket
tmux_() { tmux -S "$socket" "$@"; }
trap 'tmux_ kill-server 2>/dev/null; rm -rf "$work"' EXIT

# ---------------------------------------------------------------- fixtures
mkdir -p "$work/bin" "$work/home" "$work/pat" "$work/rep" "$work/dev/serial/by-id"
ln -s "$cli" "$work/bin/ravok-cli"
touch "$work/pat/pattern-one.bin" "$work/pat/pattern-two.bin" "$work/rep/old.xml" "$work/rep/rack.xml"
# A fake sysfs as the kernel lays it out: class/tty/NAME links to the tty's
# node below its device, whose driver link names the driver.
sys=$work/sys
add_tty() {  # name device-path driver device-number node
    local node=$sys/$2/tty/$1
    mkdir -p "$node" "$sys/bus/drivers/$3" "$sys/class/tty"
    ln -s ../.. "$node/device"
    [[ -e $sys/$2/driver ]] || ln -s "$(realpath --relative-to="$sys/$2" "$sys/bus/drivers/$3")" "$sys/$2/driver"
    echo 4 >"$node/type"
    echo "$4" >"$node/dev"
    ln -s "$(realpath --relative-to="$sys/class/tty" "$node")" "$sys/class/tty/$1"
    # The node is a character device, as discovery wants it: one of the
    # system's harmless ones, whose number the tty's dev attribute names.
    ln -s "$5" "$work/dev/$1"
}
number() { printf '%d:%d' "0x$(stat -Lc %t "$1")" "0x$(stat -Lc %T "$1")"; }
add_tty ttyS0 devices/platform/serial8250 serial8250 "$(number /dev/null)" /dev/null
add_tty ttyS1 devices/platform/serial8250 serial8250 "$(number /dev/zero)" /dev/zero
add_tty ttyS4 devices/platform/serial8250 serial8250 "$(number /dev/full)" /dev/full
add_tty ttyUSB0 devices/pci0000:00/usb1/1-1/1-1:1.0 ftdi_sio "$(number /dev/random)" /dev/random
mkdir -p "$sys/class/tty/console"
echo ttyS0 >"$sys/class/tty/console/active"
by_id=usb-FTDI_FT232R_USB_UART_A10K-if00-port0
ln -s ../../ttyUSB0 "$work/dev/serial/by-id/$by_id"
places="--device-dir $work/dev --sysfs-root $work/sys"
found=$("$cli" $places ports --format csv 2>&1)
[[ $found == *ttyUSB0* && $found == *ttyS0*,true* ]] ||
    { echo "FAIL: the fake ports are not what ravok-cli finds: $found" >&2; exit 1; }

# The completions, where each shell finds them.
mkdir -p "$work/zsh" "$work/fish" "$work/zdot"
"$cli" completion bash >"$work/ravok-cli.bash" || fail "completion bash"
"$cli" completion zsh >"$work/zsh/_ravok-cli" || fail "completion zsh"
"$cli" completion fish >"$work/fish/ravok-cli.fish" || fail "completion fish"
"$cli" completion tcsh >/dev/null 2>&1
[[ $? == 2 ]] || fail "completion tcsh is not bad input"

cat >"$work/bashrc" <<EOF
PS1='PROMPT> '
bind 'set show-all-if-ambiguous on'
bind 'set completion-query-items 0'
bind 'set page-completions off'
bind 'set bell-style none'
source '$work/ravok-cli.bash'
EOF
cat >"$work/zdot/.zshrc" <<EOF
PS1='PROMPT> '
fpath=('$work/zsh' \$fpath)
autoload -U compinit && compinit -u -d '$work/zcompdump'
unsetopt beep list_ambiguous
LISTMAX=0
EOF
env_=(env "HOME=$work/home" "PATH=$work/bin:$PATH" "ZDOTDIR=$work/zdot" "TERM=xterm")
tmux_ -f /dev/null new-session -d -s bash -x 250 -y 60 -c "$work/rep" "${env_[@]}" bash --noprofile --rcfile "$work/bashrc" -i
tmux_ new-session -d -s zsh -x 250 -y 60 -c "$work/rep" "${env_[@]}" zsh -d -i
tmux_ new-session -d -s fish -x 250 -y 60 -c "$work/rep" "${env_[@]}" fish --no-config -i -C \
    "set -g fish_greeting; function fish_prompt; echo -n 'PROMPT> '; end; set -p fish_complete_path '$work/fish'"

# ---------------------------------------------------------------- typing
# The screen of session $1, without trailing blanks and empty lines.
screen_of() {
    local -a lines
    local i text=
    mapfile -t lines < <(tmux_ capture-pane -p -t "$1")
    for i in "${!lines[@]}"; do lines[i]=${lines[i]%"${lines[i]##*[![:space:]]}"}; done
    for ((i = ${#lines[@]} - 1; i >= 0; i--)); do [[ -n ${lines[i]} ]] && break; done
    (IFS=$'\n'; printf '%s' "${lines[*]:0:i+1}")
}
# Waits until the screen of session $1 passes the test $2 (a command given
# the screen) and has held still for a moment; the bound only catches a hang.
settle() {
    local session=$1 test=$2 last= now i still=0
    for ((i = 0; i < 600; i++)); do
        now=$(screen_of "$session")
        if [[ $now == "$last" ]] && $test "$now"; then
            still=$((still + 1))
            ((still >= 2)) && return 0
        else
            still=0
        fi
        last=$now
        sleep 0.1
    done
    return 1
}
prompt_alone() { [[ $1 == "PROMPT>" ]]; }
line_typed() {
    local shown="PROMPT> $line"
    [[ ${1%%$'\n'*} == "${shown%"${shown##*[! ]}"}"* ]]  # the screen keeps no trailing blank
}
tab_answered() { [[ $1 != "$typed" && $1 == *"PROMPT> "* ]]; }
# offered SHELL LINE: the screen after typing LINE and Tab, below the first
# prompt line, the prompt lines left out.
offered() {
    local session=$1 line=$2 typed
    tmux_ send-keys -t "$session" C-c
    tmux_ send-keys -t "$session" -l 'clear'
    tmux_ send-keys -t "$session" Enter
    settle "$session" prompt_alone || { fail "$session shows no prompt: $(screen_of "$session")"; return; }
    tmux_ send-keys -t "$session" -l "$line"
    settle "$session" line_typed || fail "$session: '$line' was never shown"
    typed=$(screen_of "$session")
    tmux_ send-keys -t "$session" Tab
    settle "$session" tab_answered || fail "$session: '$line' Tab changed nothing"
    screen_of "$session" >"$work/screen.$session"
    grep -v '^PROMPT> ' "$work/screen.$session"
}
# The last prompt line of session $1: the line as Tab left it.
edited() { grep '^PROMPT> ' "$work/screen.$1" | tail -n 1; }

# expect SHELL LINE [+TEXT | -TEXT | =N:WORD]...: after Tab, each +TEXT is on
# the screen (in the list or completed into the line), each -TEXT nowhere
# below the prompt, each =N:WORD exactly N times as an entry of the list.
expect() {
    local session=$1 line=$2 listed want text
    shift 2
    listed=$(offered "$session" "$line")
    for want in "$@"; do
        text=${want:1}
        case $want in
            +*) grep -qF -- "$text" <<<"$listed"$'\n'"$(edited "$session")" ||
                    fail "$session: '$line<Tab>' does not offer $text; the screen: $(cat "$work/screen.$session")" ;;
            -*) grep -qF -- "$text" <<<"$listed" &&
                    fail "$session: '$line<Tab>' offers $text; the screen: $(cat "$work/screen.$session")" ;;
            =*) local n=${text%%:*} word=${text#*:}
                # Each entry of a list stands two spaces or more from the next.
                [[ $(awk -F '  +' -v w="$word" '{ for (i = 1; i <= NF; i++) n += $i == w } END { print n + 0 }' \
                    <<<"$listed") == "$n" ]] ||
                    fail "$session: '$line<Tab>' does not offer $word $n time(s); the screen: $(cat "$work/screen.$session")" ;;
        esac
    done
}

cases() {
    local shell=$1
    # The shell's first prompt comes after its start-up file: a Ctrl-C before
    # it (a busy machine) would stop zsh's compinit halfway, and no Tab would
    # complete anything.
    settle "$shell" prompt_alone || fail "$shell never showed its first prompt: $(screen_of "$shell")"
    # Errors of the script itself show on the screen.
    errors=(-'parse error' -'command not found' -'_arguments:' -'Unknown command' -'syntax error')
    expect "$shell" "ravok-cli " +send-test +line-check +completion "${errors[@]}"
    expect "$shell" "ravok-cli line-check --pattern " +prbs +count +file: "${errors[@]}"
    expect "$shell" "ravok-cli line-check --pattern file:$work/pat/pa" +pattern-one.bin +pattern-two.bin
    # The shells start in $work/rep.
    expect "$shell" "ravok-cli line-check --pair 65:65 --junit " +old.xml +rack.xml -ttyS
    # A global option with a value before the subcommand.
    expect "$shell" "ravok-cli $places " +send-test +line-check "${errors[@]}"
    expect "$shell" "ravok-cli $places line-check --device " +ttyUSB0 +"$by_id" +ttyS1 -ttyS0
    expect "$shell" "ravok-cli $places line-check --pair 65:" +ttyUSB0 +ttyS4 -ttyS0
    expect "$shell" "ravok-cli completion " +bash +zsh +fish
    # Options that exclude each other, or need one that is ruled out, and
    # the help once.
    expect "$shell" "ravok-cli send-test --port 2 --" +--rate =0:--device =0:--port =1:--help
    expect "$shell" "ravok-cli send-test --rate 9600 --device /dev/null --" =0:--code =0:--row +--format
    expect "$shell" "ravok-cli line-check --from 2 --" +--to =0:--to-device =0:--pair =0:--junit +--seconds
    expect "$shell" "ravok-cli line-check --chars 10 --" =0:--seconds
    if [[ $shell == bash ]]; then
        # Port numbers: the ports found, not the console; bash shows the
        # numbers alone, zsh and fish describe each by its device and links.
        expect bash "ravok-cli $places send-test --port " =1:2 =1:5 =1:65 =0:1
        return
    fi
    expect "$shell" "ravok-cli $places send-test --port " +ttyUSB0 +"$by_id" +ttyS4 -ttyS0
    # Whole descriptions, with their apostrophes, colons and brackets.
    expect "$shell" "ravok-cli line-check --to" +"port B's number or address (with --from)" +"port B's device or address (with --device)"
    expect "$shell" "ravok-cli line-check --p" +"a pair of ports A:B, each a number, a device path or rfc2217://HOST:PORT (A:A a loopback"
    expect "$shell" "ravok-cli line-check --fr" +"port A's number, 1 to 255"
}
for shell in bash zsh fish; do
    cases "$shell" &
done
wait
failures=$(wc -l <"$work/failures")
if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "completion: bash, zsh and fish offered what they should"
