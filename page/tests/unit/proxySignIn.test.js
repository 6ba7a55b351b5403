import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest'
import { createInstaller } from '../../src/flow/installer.js'
import { setupI18n } from '../../src/i18n/index.js'
import { detailsText } from '../../src/logic/failure.js'
import { proxyAskingSignIn } from '../../src/logic/proxySignIn.js'
import { fakeBridge } from './fakeBridge.js'

const appInfo = { app: 'halcyra', brand: 'tamrisk', name: 'Tamrisk Clipway', appId: 'com.tamrisk.clipway', business: 'video' }
const silent = { log: () => {}, error: () => {} }
const flush = () => vi.advanceTimersByTimeAsync(0)
const USER = 'corp\\jdoe'
const PASSWORD = 'Wint3r!pass'
const asked = (host = 'proxy.corp:3128') => ({
  error: true,
  message: 'Proxy authentication required',
  kind: 'proxy',
  detail: 'HTTP 407 from proxy',
  context: { host, status: 407 },
})

async function started(handlers = {}) {
  const fake = fakeBridge({ init: () => JSON.stringify({ installDir: '/opt/x', deviceId: 'dev-1', logPath: '/tmp/k.log' }), ...handlers })
  const i18n = setupI18n({ languageTag: 'en', productLocale: {} })
  const installer = createInstaller({ bridge: fake.bridge, appInfo, t: i18n.global.t, log: silent })
  await installer.startup()
  await flush()
  return { fake, installer, state: installer.state }
}

// Started, and the installation has just failed with a proxy asking for a sign-in.
async function askedForSignIn(handlers = {}) {
  const run = await started(handlers)
  run.fake.emit('install_finished', asked())
  await flush()
  return run
}

// The same, with the sign-in handed over once.
async function signedInOnce(handlers = {}) {
  const run = await askedForSignIn(handlers)
  await run.installer.submitProxySignIn(USER, PASSWORD)
  return run
}

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }))
afterEach(() => vi.useRealTimers())

describe('which failures ask for a sign-in', () => {
  test.each([
    [{ kind: 'proxy', status: 407, host: 'p:8080' }, 'p:8080'],
    [{ kind: 'proxy', status: 407, host: null }, null],
    [{ kind: 'proxy', status: 502, host: 'p:8080' }, null],
    [{ kind: 'http', status: 407, host: 'p:8080' }, null],
    [null, null],
  ])('%o -> %s', (failure, proxy) => {
    expect(proxyAskingSignIn(failure)).toBe(proxy)
  })
})

describe('the proxy sign-in flow', () => {
  test('a 407 from a proxy opens the dialog over the error view, naming the proxy', async () => {
    const { state } = await askedForSignIn()
    expect(state.view).toBe('error')
    expect(state.proxySignIn).toEqual({ proxy: 'proxy.corp:3128', rejected: false })
  })

  test.each([
    ['another proxy failure', { ...asked(), context: { host: 'proxy.corp:3128', status: 502 } }],
    ['a 407 without the proxy named', { ...asked(), context: { status: 407 } }],
    ['a network failure', { error: true, message: 'down', kind: 'network' }],
  ])('%s shows the error view alone', async (_, payload) => {
    const { fake, state } = await started()
    fake.emit('install_finished', payload)
    await flush()
    expect(state.view).toBe('error')
    expect(state.proxySignIn).toBeNull()
  })

  test('cancel leaves the error view with its Retry and sends nothing', async () => {
    const { fake, state, installer } = await askedForSignIn()
    installer.cancelProxySignIn()
    expect(state.proxySignIn).toBeNull()
    expect(state.view).toBe('error')
    expect(state.failure.kind).toBe('proxy')
    expect(fake.named('set_proxy_credentials')).toEqual([])
    expect(fake.named('install')).toHaveLength(1)
    // Retry still works as ever
    installer.startAttempt()
    expect(fake.named('install')).toHaveLength(2)
  })

  test('submit hands the credentials over for that proxy, then installs again as Retry does', async () => {
    const { fake, state } = await signedInOnce()
    const cmds = fake.calls.map((c) => c.cmd)
    expect(cmds.slice(cmds.indexOf('set_proxy_credentials'))).toEqual(['set_proxy_credentials', 'install'])
    expect(fake.named('set_proxy_credentials')).toEqual([{ proxy: 'proxy.corp:3128', user: USER, password: PASSWORD }])
    const [first, second] = fake.named('install')
    expect(second).toEqual(first)
    expect(state.view).toBe('getInfo')
    expect(state.proxySignIn).toBeNull()
    expect(fake.listenerCount('install_finished')).toBe(1)
  })

  test('a second 407 after a submit asks again, saying the sign-in was not accepted', async () => {
    const { fake, state, installer } = await signedInOnce()
    fake.emit('install_finished', asked())
    await flush()
    expect(state.proxySignIn).toEqual({ proxy: 'proxy.corp:3128', rejected: true })
    // a different proxy asking is a first request, not a refusal
    await installer.submitProxySignIn(USER, PASSWORD)
    fake.emit('install_finished', asked('other.corp:8080'))
    await flush()
    expect(state.proxySignIn).toEqual({ proxy: 'other.corp:8080', rejected: false })
  })

  test('a refused hand-over leaves the error view and starts nothing', async () => {
    const { fake, state } = await signedInOnce({
      set_proxy_credentials: () => {
        throw new Error('unknown command')
      },
    })
    expect(state.view).toBe('error')
    expect(state.proxySignIn).toBeNull()
    expect(fake.named('install')).toHaveLength(1)
  })

  test('the credentials reach no tracer post, no page state and no copied details', async () => {
    const { fake, state, installer } = await signedInOnce()
    expect(JSON.stringify(state)).not.toContain(PASSWORD)
    fake.emit('install_state_changed', { state: 'Parsing' })
    await vi.advanceTimersByTimeAsync(500)
    fake.emit('install_finished', asked())
    await flush()
    await installer.submitProxySignIn(USER, PASSWORD)
    fake.emit('install_finished', { error: false, message: null })
    await vi.advanceTimersByTimeAsync(500)

    const posts = fake.named('post_state_to_tracer')
    expect(posts.map((p) => p.state)).toEqual(['Startup', 'Error', 'Parsing', 'Error', 'Success'])
    for (const secret of [USER, PASSWORD]) {
      expect(JSON.stringify(posts)).not.toContain(secret)
      expect(JSON.stringify(state)).not.toContain(secret)
      const others = fake.calls.filter((c) => c.cmd !== 'set_proxy_credentials')
      expect(JSON.stringify(others)).not.toContain(secret)
    }
  })

  test('the copied details of a 407 carry the failure, not the sign-in', async () => {
    const { fake, state } = await signedInOnce()
    fake.emit('install_finished', asked())
    await flush()
    const copied = detailsText({ message: state.message, detail: state.failure.detail, logPath: state.logPath, logLabel: 'Log file' })
    expect(copied).toBe('Proxy authentication required\nHTTP 407 from proxy\nLog file: /tmp/k.log')
    expect(copied).not.toContain(PASSWORD)
    expect(copied).not.toContain('jdoe')
  })
})
