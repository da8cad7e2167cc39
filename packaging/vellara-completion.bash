# Bash completion for vellara-batch and vellara-lines. The options come from
# the program's own --help, so they never fall out of step with it; file
# names are completed everywhere else.
_vellara_options() {
    "$1" --help 2>/dev/null | grep -oE -- '--[a-z][a-z-]*' | sort -u
}

_vellara() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    case "$prev" in
        --cell-units) COMPREPLY=($(compgen -W "auto degrees as-stored" -- "$cur")); return ;;
        --height-ref) COMPREPLY=($(compgen -W "geoid ellipsoid" -- "$cur")); return ;;
        --slope|--rate|--width|--threads|--preview-row|--preview-col|--line-azimuth|--crs|--of|--spacing|\
        --azimuth|--tie-spacing|--run-in|--clearance|--max-waypoints|--line-numbers|--tie-numbers|--origin)
            return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(_vellara_options "${COMP_WORDS[0]}")" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _vellara vellara-batch vellara-lines
