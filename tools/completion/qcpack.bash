# bash completion for qcpack: commands, each command's options, the
# values of --method and --cipher, and file or directory names where an
# option or operand wants one. Installed as completions/qcpack, where
# bash-completion loads it on first use; it can also be sourced directly.

_qcpack_options() {
  local common="-h --help -v --verbose -q --quiet -j --jobs --progress --no-progress --force-tty"
  local keys="--key-file --key-fd"
  local plain="--allow-unencrypted"
  local identities="-i --identity --passphrase-fd"
  local select="--exclude --exclude-from"
  case "$1" in
    pack) echo "$common $keys $select -o --output -f --force -z --compress --method --level -e --encrypt" \
               "--cipher --by-extension --walk-order --long --format -C --directory -T --files-from --null" \
               "--one-file-system --xattrs --acls -r --recipient -R --recipients-file --base $identities" ;;
    unpack) echo "$common $keys $plain $identities $select -C --directory -f --force -p --preserve-permissions -O --to-stdout" \
                 "--same-owner --no-same-owner --numeric-owner --xattrs --acls --overwrite --keep-old-files" \
                 "--skip-old-files --same-permissions --no-same-permissions --base-dir" ;;
    verify) echo "$common $keys $plain $identities $select --base-dir" ;;
    list) echo "$common $keys $plain $identities $select --json" ;;
    keygen) echo "-h --help -o --output -f --force --passphrase --passphrase-fd" ;;
    mount) echo "-h --help -v --verbose -q --quiet --force-tty $keys $plain $identities -f --foreground --cache-size --base-dir" ;;
  esac
}

_qcpack() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local prev=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "pack unpack list verify keygen mount -h --help -V --version" -- "$cur"))
    return 0
  fi
  local command="${COMP_WORDS[1]}"
  [[ -n "$(_qcpack_options "$command")" ]] || return 0

  # The value of an option, given as "--option=value" or as the next word.
  local option="$prev" value="$cur"
  if [[ "$cur" == --*=* ]]; then
    option="${cur%%=*}"
    value="${cur#*=}"
  elif [[ "$cur" == "=" && "$prev" == --* ]]; then
    value=""
  elif [[ "$prev" == "=" ]] && ((COMP_CWORD > 1)); then
    option="${COMP_WORDS[COMP_CWORD - 2]}"
  fi
  case "$option" in
    --method) COMPREPLY=($(compgen -W "zstd lz4" -- "$value")); return 0 ;;
    --cipher) COMPREPLY=($(compgen -W "aes chacha" -- "$value")); return 0 ;;
    --format) COMPREPLY=($(compgen -W "2" -- "$value")); return 0 ;;
    -j | --jobs | --level | --key-fd | --passphrase-fd | --cache-size) return 0 ;;
    --exclude | -r | --recipient) return 0 ;;
    -o | --output | --key-file | --exclude-from | -T | --files-from | -R | --recipients-file | -i | --identity | --base)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$value"))
      return 0
      ;;
    -C | --directory | --base-dir)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$value"))
      return 0
      ;;
  esac

  # After "--" every word is an operand.
  local i
  for ((i = 2; i < COMP_CWORD; ++i)); do
    [[ "${COMP_WORDS[i]}" == "--" ]] && break
  done
  if [[ "$cur" == -* ]] && ((i == COMP_CWORD)); then
    COMPREPLY=($(compgen -W "$(_qcpack_options "$command")" -- "$cur"))
    return 0
  fi
  # Operands: the paths to pack, or the archive (and mount's directory).
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$cur"))
  return 0
}

complete -F _qcpack qcpack
