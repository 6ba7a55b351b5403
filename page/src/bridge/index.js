// Page side of the native bridge (docs/bridge.md): one JSON message per call, one reply per id,
// and named events pushed by the native side through window.__kestrel.emit.

const pending = new Map()
const listeners = new Map()
let nextId = 1

function channel() {
  const native = window.webkit?.messageHandlers?.kestrel
  if (native) return { native }
  if (window.__kestrelFake) return { fake: window.__kestrelFake }
  return null
}

function reply(id, ok, value) {
  const call = pending.get(id)
  if (!call) return
  pending.delete(id)
  if (ok) call.resolve(value)
  else call.reject(new Error(typeof value === 'string' ? value : JSON.stringify(value)))
}

function emit(eventName, payload) {
  const handlers = listeners.get(eventName)
  if (!handlers) return
  for (const handler of [...handlers]) {
    try {
      handler(payload)
    } catch (e) {
      console.error(`handler of ${eventName} failed:`, e)
    }
  }
}

export function installBridge() {
  if (!window.__kestrel) window.__kestrel = { reply, emit }
}

export function invoke(cmd, args = {}) {
  installBridge()
  const target = channel()
  if (!target) return Promise.reject(new Error('no native bridge'))
  if (target.fake) {
    try {
      return Promise.resolve(target.fake.invoke(cmd, args))
    } catch (e) {
      return Promise.reject(e)
    }
  }
  const id = nextId++
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject })
    try {
      target.native.postMessage(JSON.stringify({ id, cmd, args }))
    } catch (e) {
      pending.delete(id)
      reject(e)
    }
  })
}

/** Subscribes to a native event; the returned function ends the subscription. */
export function listen(eventName, handler) {
  installBridge()
  if (!listeners.has(eventName)) listeners.set(eventName, new Set())
  listeners.get(eventName).add(handler)
  return () => listeners.get(eventName)?.delete(handler)
}

export const host = {
  setSize: (width, height) => invoke('host_set_size', { width, height }),
  vetoClose: (veto) => invoke('host_veto_close', { veto }),
  onCloseRequested: (handler) => listen('close_requested', handler),
  pickFolder: (defaultPath) => invoke('host_pick_folder', { defaultPath }),
  messageBox: (title, message, kind) => invoke('host_message_box', { title, message, kind }),
}

export const bridge = { invoke, listen, host }
