# bash completion for xisopelta-cli
_xisopelta_cli() {
    local cur prev words cword
    _init_completion || return

    local commands="extract hash info ls mount pack repack settings upload verify"
    # The command, settings' subcommand, and how many arguments (not options) follow the command.
    local command="" sub="" positional=0 i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            -C | --directory | --title | --host | --port | --user | --partition | --dir | --ip | --login | --folder-pause | --connect-timeout | --connections | --dat | --format | --level | --jobs | -o | --output-dir)
                ((i++))
                ;;
            -*) ;;
            *)
                if [[ -z $command ]]; then
                    command=${words[i]}
                elif [[ $command == settings && -z $sub ]]; then
                    sub=${words[i]}
                else
                    ((positional++))
                fi
                ;;
        esac
    done

    # Options that take a value: a folder, or free text that cannot be guessed.
    case "$prev" in
        -C | --directory | -o | --output-dir)
            _filedir -d
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "xiso cci cso" -- "$cur"))
            return
            ;;
        --dat)
            _filedir '@(dat|DAT|xml|XML)'
            return
            ;;
        --title | --host | --port | --user | --partition | --dir | --ip | --login | --folder-pause | --connect-timeout | --connections | --level | --jobs)
            return
            ;;
    esac

    local options
    case "$command" in
        "") options="-h --help --version" ;;
        extract) options="-h --help -C --directory --title --skip-update -q --quiet --json" ;;
        hash) options="-h --help --files --json" ;;
        info) options="-h --help --json --partition --dir" ;;
        ls) options="-h --help --json" ;;
        mount) options="-h --help --background" ;;
        pack) options="-h --help --format --level --skip-update -f --force -q --quiet --json" ;;
        repack) options="-h --help -o --output-dir --jobs --title --format --level --skip-update -f --force -q --quiet --json" ;;
        verify) options="-h --help --dat --json" ;;
        upload) options="-h --help --host --port --user --password-stdin --partition --dir --title --passive --no-verify --resume --folder-pause --connect-timeout --connections --skip-update --json" ;;
        settings)
            case "$sub" in
                "")
                    COMPREPLY=($(compgen -W "show set -h --help" -- "$cur"))
                    return
                    ;;
                show) options="-h --help --json" ;;
                set) options="-h --help --ip --login --partition --password-stdin" ;;
            esac
            ;;
    esac

    if [[ $cur == -* || $command == settings ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ ($command == pack && $positional -eq 0) || ($command == mount && $positional -eq 1) ]]; then
        _filedir -d
    elif [[ ($command == pack || $command == repack) && $positional -ge 1 ]]; then
        _filedir
    elif [[ $positional -eq 0 || $command == verify ]]; then
        # The image: disc images (plain or compressed) first, any file when none matches.
        _filedir '@(iso|ISO|xiso|XISO|cci|CCI|cso|CSO|zso|ZSO)'
        [[ ${#COMPREPLY[@]} -eq 0 ]] && _filedir
    fi
} &&
    complete -F _xisopelta_cli xisopelta-cli
