# bash completion for lark-gate
_lark_gate() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    [[ $prev == --which ]] && return
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--which --help --version --' -- "$cur"))
    fi
}
complete -F _lark_gate lark-gate
