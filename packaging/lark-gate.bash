# bash completion for lark-gate
_lark_gate() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --which) return ;;
        --export|--import)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--which --export --import --dry-run --force --help --version --' -- "$cur"))
    fi
}
complete -F _lark_gate lark-gate
