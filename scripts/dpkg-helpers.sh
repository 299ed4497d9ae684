# Shell functions for the scripts that ask dpkg and apt-get about this
# machine's packages (setup-deps.sh, setup-cross-deps.sh, check-packages.sh),
# read in with `. scripts/dpkg-helpers.sh`.

# package -> is installed here
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# packages... -> those not installed, each after a space
missing_packages() {
    for p in "$@"; do
        installed "$p" || printf ' %s' "$p"
    done
}

# Another process may hold the package manager's lock: wait for it.
wait_for_dpkg() {  # label of the messages
    while fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock >/dev/null 2>&1; do
        echo "$1: the dpkg lock is held, waiting" >&2
        sleep 5
    done
}

# command... -> run as root: directly when root already, else through sudo
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}
