// An in-memory bridge: records every call, answers from per-command handlers, delivers events.
export function fakeBridge(handlers = {}) {
  const calls = []
  const listeners = new Map()
  const invoke = (cmd, args = {}) => {
    calls.push({ cmd, args })
    const handler = handlers[cmd]
    if (!handler) return Promise.resolve(null)
    try {
      return Promise.resolve(handler(args))
    } catch (e) {
      return Promise.reject(e)
    }
  }
  const listen = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, new Set())
    listeners.get(name).add(fn)
    return () => listeners.get(name).delete(fn)
  }
  const emit = (name, payload) => [...(listeners.get(name) ?? [])].forEach((fn) => fn(payload))
  const host = {
    setSize: (width, height) => invoke('host_set_size', { width, height }),
    vetoClose: (veto) => invoke('host_veto_close', { veto }),
    onCloseRequested: (fn) => listen('close_requested', fn),
    pickFolder: (defaultPath) => invoke('host_pick_folder', { defaultPath }),
    messageBox: (title, message, kind) => invoke('host_message_box', { title, message, kind }),
  }
  return {
    bridge: { invoke, listen, host },
    calls,
    emit,
    handlers,
    named: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listenerCount: (name) => listeners.get(name)?.size ?? 0,
  }
}
