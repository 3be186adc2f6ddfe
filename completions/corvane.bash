# bash completion for corvane: commands, options and profile names.

_corvane_profiles() {
    local dir=${CORVANE_PROFILE_DIR:-/etc/corvane} f
    for f in "$dir"/*.env; do
        [ -e "$f" ] || continue
        f=${f##*/}
        printf '%s\n' "${f%.env}"
    done
}

_corvane() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="up ssh-check status down help helper"
    local cmd="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done

    case $prev in
        --profile) COMPREPLY=($(compgen -W "$(_corvane_profiles)" -- "$cur")); return ;;
        --env-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --log) COMPREPLY=($(compgen -W "trace debug info warn error off" -- "$cur")); return ;;
        --host | --socks | --listen) return ;;
    esac

    local opts
    case $cmd in
        "") opts="$commands --help --version" ;;
        up) opts="--profile --env-file --host --socks --log --help $(_corvane_profiles)" ;;
        ssh-check) opts="--profile --env-file --host --socks --log --help" ;;
        status) opts="--profile --env-file -v --verbose --json --help $(_corvane_profiles)" ;;
        down) opts="--profile --env-file --all --restore-dns --help $(_corvane_profiles)" ;;
        help) opts="up ssh-check status down helper" ;;
        helper) opts="socks udp help --help" ;;
        *) opts="--help" ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _corvane corvane
