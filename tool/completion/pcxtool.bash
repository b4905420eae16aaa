# bash completion for pcxtool
_pcxtool() {
    local cur prev words cword
    _init_completion || return

    local commands="info convert add delete split merge sheet check compact chart help"
    local global="--filter --max-pixels --read-buffer --strict --help"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local command=${words[1]} options=
    case $command in
        info) options="--json" ;;
        convert) options="--pages --page --all --depth --dither --quality --dpi --jobs --format --png-level --keep-going" ;;
        add) options="--insert --replace --pages --depth --dither --in-place --no-wait" ;;
        delete) options="--in-place --no-wait" ;;
        split | merge) options="--pages --depth --dither --quality --dpi --keep-going" ;;
        sheet) options="--pages --size --columns" ;;
        check) options= ;;
        compact) options="--no-wait" ;;
        chart) options="--width --height" ;;
        help | --help)
            COMPREPLY=($(compgen -W "${commands% help} all" -- "$cur"))
            return
            ;;
        *) return ;;
    esac

    case $prev in
        --depth)
            COMPREPLY=($(compgen -W "1 4 8 24" -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "pcx dcx png pbm pgm ppm pam pnm bmp tiff jpg webp gif pdf" -- "$cur"))
            return
            ;;
        --png-level)
            COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7 8 9" -- "$cur"))
            return
            ;;
        --filter)
            _filedir 'so|dll'
            return
            ;;
        --page | --pages | --quality | --dpi | --insert | --replace | --jobs | --size | --columns | --width | --height | --max-pixels | \
            --read-buffer)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
        return
    fi
    _filedir
}
complete -F _pcxtool pcxtool
