# The janitor of a test or benchmark program (src/peers.cpp, and
# shell/oxa_core/tests/peer_processes.py for the process tests): removes what the program
# left behind once it has ended, however it ended. Its standard input is a stream (a
# socket or a pipe) whose other end only that program (and copies of it forked without an
# exec) hold: the end of the input is the end of the program. It runs in a session of its
# own and ignores the signals a terminal or a time-out sends.
#
# Lines it reads: "+group PGID" / "-group PGID" (a peer's process group), "+path PATH" /
# "-path PATH" (a temporary folder or file), "+netns NAME INODE" / "-netns NAME INODE" (a
# network namespace and the inode of its handle). At the end of the input, what is still
# listed goes: the groups are killed, then the processes in the namespaces (found by
# their namespace's inode) are killed and the namespaces deleted, then the paths removed.
trap '' INT TERM HUP QUIT PIPE
set -f
nl='
'
groups=
paths=
spaces=

# The list $1 (entries each after a newline) without the entry $2.
without() {
  rest=
  saved=$IFS
  IFS=$nl
  for e in $1; do
    [ "$e" = "$2" ] || rest="$rest$nl$e"
  done
  IFS=$saved
  printf '%s' "$rest"
}

while IFS= read -r line; do
  entry=${line#* }
  case $line in
    "+group "*) groups="$groups$nl$entry" ;;
    "-group "*) groups=$(without "$groups" "$entry") ;;
    "+path "*) paths="$paths$nl$entry" ;;
    "-path "*) paths=$(without "$paths" "$entry") ;;
    "+netns "*) spaces="$spaces$nl$entry" ;;
    "-netns "*) spaces=$(without "$spaces" "$entry") ;;
  esac
done

IFS=$nl
for g in $groups; do
  kill -9 "-$g" 2>/dev/null
done
for space in $spaces; do
  name=${space% *}
  inode=${space##* }
  set +f
  handles=$(printf '%s\n' /proc/[0-9]*/ns/net)
  set -f
  for handle in $handles; do
    pid=${handle#/proc/}
    pid=${pid%/ns/net}
    [ "$pid" = "$$" ] && continue
    [ "$(readlink "$handle" 2>/dev/null)" = "net:[$inode]" ] && kill -9 "$pid" 2>/dev/null
  done
  ip netns del "$name" 2>/dev/null
done
for p in $paths; do
  rm -rf -- "$p"
done
exit 0
