# File: packaging/completion/kvuxml.bash
# Bash completion of the kvuxml tool: its commands, each command's options and their values.

_kvuxml() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  if [ "$cword" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W 'validate transform inspect format demo -h --help --version' -- "$cur")
    return
  fi

  local command=${words[1]} options
  case $command in
    validate)
      options='--schemas --schema --jobs -j --timeout --trust-patterns --format -q --quiet -h --help --' ;;
    transform)
      options='-o --output --param --stringparam --max-seconds --max-output-mb --max-memory-mb
        --allow-include -h --help --' ;;
    inspect) options='--validate --schemas --timeout -h --help --' ;;
    format) options='-o --output -i --in-place -h --help --' ;;
    demo) options='-h --help' ;;
    *) return ;;
  esac

  # Values of the options that take one; --param and --stringparam take a NAME and a value.
  if [ "$command" = transform ] && [ "$cword" -ge 3 ]; then
    case ${words[cword - 2]} in
      --param | --stringparam) return ;;
    esac
  fi
  case $prev in
    --schemas | --allow-include)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return ;;
    --schema)
      mapfile -t COMPREPLY < <(compgen -f -X '!*.xsd' -- "$cur"; compgen -d -- "$cur")
      return ;;
    --format)
      mapfile -t COMPREPLY < <(compgen -W 'text json sarif' -- "$cur")
      return ;;
    -o | --output)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
    --jobs | -j | --timeout | --max-seconds | --max-output-mb | --max-memory-mb | --param | \
      --stringparam)
      return ;;
  esac

  # Options until "--"; after it only files.
  local i
  for ((i = 2; i < cword; i++)); do
    [ "${words[i]}" = -- ] && options=
  done
  if [ -n "$options" ] && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi

  case $command in
    demo) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    transform)
      # XML XSL OUT: the style sheet is the second argument that is not an option or a value.
      local n=0 skip=0
      for ((i = 2; i < cword; i++)); do
        if [ "$skip" -gt 0 ]; then skip=$((skip - 1)); continue; fi
        case ${words[i]} in
          -o | --output | --max-seconds | --max-output-mb | --max-memory-mb | --allow-include) skip=1 ;;
          --param | --stringparam) skip=2 ;;
          --*) ;;
          *) n=$((n + 1)) ;;
        esac
      done
      if [ "$n" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -f -X '!*.xsl' -- "$cur"; compgen -f -X '!*.xslt' -- "$cur"
          compgen -d -- "$cur")
      elif [ "$n" -eq 0 ]; then
        mapfile -t COMPREPLY < <(compgen -f -X '!*.xml' -- "$cur"; compgen -d -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi ;;
    *) mapfile -t COMPREPLY < <(compgen -f -X '!*.xml' -- "$cur"; compgen -d -- "$cur") ;;
  esac
}
complete -o filenames -o bashdefault -F _kvuxml kvuxml
