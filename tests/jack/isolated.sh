#!/usr/bin/env bash
# Runs a command with a /dev/shm of its own, where JACK keeps its servers'
# shared memory: a server that was killed leaves its semaphores and its entry in
# JACK's registry of servers there, and a later server of the same name opens
# those old semaphores and waits for clients that never signal them, while a
# few stale entries keep any new server from starting. Without namespaces
# (unshare) the command runs as it is.
if unshare --mount --map-root-user true 2>/dev/null; then
  exec unshare --mount --map-root-user bash -c 'mount -t tmpfs tmpfs /dev/shm && exec "$@"' isolated "$@"
fi
exec "$@"
