import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest'

// The bridge reads window at call time; each test gets a fresh module and a fresh window.
async function loadBridge(win) {
  vi.resetModules()
  globalThis.window = win
  return import('../../src/bridge/index.js')
}

afterEach(() => {
  delete globalThis.window
})

describe('inside the native window', () => {
  let posted
  let bridge
  beforeEach(async () => {
    posted = []
    bridge = await loadBridge({
      webkit: { messageHandlers: { kestrel: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
    })
  })

  test('a call posts {id, cmd, args} and settles with the reply of its id', async () => {
    const a = bridge.invoke('init', { name: 'N', appId: 'A', company: '' })
    const b = bridge.invoke('check_install_dir', { installDir: '/x' })
    expect(posted).toEqual([
      { id: 1, cmd: 'init', args: { name: 'N', appId: 'A', company: '' } },
      { id: 2, cmd: 'check_install_dir', args: { installDir: '/x' } },
    ])
    window.__kestrel.reply(2, false, 'argument installDir of check_install_dir is missing')
    window.__kestrel.reply(1, true, '{"installDir":"/Applications/N.app"}')
    await expect(a).resolves.toBe('{"installDir":"/Applications/N.app"}')
    await expect(b).rejects.toThrow('argument installDir of check_install_dir is missing')
    // a reply for an unknown or settled id is ignored
    expect(() => window.__kestrel.reply(1, true, null)).not.toThrow()
    expect(() => window.__kestrel.reply(99, true, null)).not.toThrow()
  })

  test('a command without arguments sends an empty object', () => {
    bridge.invoke('quit_app')
    expect(posted[0]).toEqual({ id: 1, cmd: 'quit_app', args: {} })
  })

  test('host services use their own command names and keys', () => {
    bridge.host.setSize(588, 441)
    bridge.host.vetoClose(true)
    bridge.host.pickFolder('/Applications')
    bridge.host.messageBox('T', 'M', 'warning')
    expect(posted.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['host_set_size', { width: 588, height: 441 }],
      ['host_veto_close', { veto: true }],
      ['host_pick_folder', { defaultPath: '/Applications' }],
      ['host_message_box', { title: 'T', message: 'M', kind: 'warning' }],
    ])
  })

  test('events reach every listener until it unsubscribes; a throwing listener harms no other', () => {
    const seen = []
    const stop = bridge.listen('install_state_changed', (p) => seen.push(['a', p.state]))
    bridge.listen('install_state_changed', () => {
      throw new Error('listener bug')
    })
    bridge.listen('install_state_changed', (p) => seen.push(['c', p.state]))
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {})
    window.__kestrel.emit('install_state_changed', { state: 'Parsing' })
    stop()
    window.__kestrel.emit('install_state_changed', { state: 'Downloading' })
    window.__kestrel.emit('nobody_listens', null)
    quiet.mockRestore()
    expect(seen).toEqual([
      ['a', 'Parsing'],
      ['c', 'Parsing'],
      ['c', 'Downloading'],
    ])
  })
})

describe('outside the native window', () => {
  test('calls go to window.__kestrelFake', async () => {
    const calls = []
    const bridge = await loadBridge({
      __kestrelFake: { invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve(cmd === 'check_install_dir')) },
    })
    await expect(bridge.invoke('check_install_dir', { installDir: '/x' })).resolves.toBe(true)
    expect(calls).toEqual([['check_install_dir', { installDir: '/x' }]])
  })

  test('a fake that throws becomes a failed call', async () => {
    const bridge = await loadBridge({
      __kestrelFake: {
        invoke: () => {
          throw new Error('nope')
        },
      },
    })
    await expect(bridge.invoke('init', {})).rejects.toThrow('nope')
  })

  test('without any bridge a call fails instead of hanging', async () => {
    const bridge = await loadBridge({})
    await expect(bridge.invoke('init', {})).rejects.toThrow('no native bridge')
  })
})
