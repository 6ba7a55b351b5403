import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest'
import { createInstaller } from '../../src/flow/installer.js'
import { setupI18n } from '../../src/i18n/index.js'
import { fakeBridge } from './fakeBridge.js'

const appInfo = {
  app: 'halcyra',
  brand: 'tamrisk',
  name: 'Tamrisk Clipway',
  appId: 'com.tamrisk.clipway',
  company: 'Tamrisk',
  business: 'video',
  mac: { feedURL: 'https://dl.example/clipway-for-mac/latest-mac.yml', trace: {} },
  win: { feedURL: 'https://dl.example/clipway-for-windows/latest.yml', trace: {} },
}
const appResource = { window: { width: 588, height: 441 } }
const DEFAULT_DIR = '/Applications/Tamrisk Clipway.app'
const initAnswer = (extra = {}) =>
  JSON.stringify({ installDir: DEFAULT_DIR, deviceId: 'dev-1', env: { traceURL: '' }, ...extra })

const silent = { log: () => {}, error: () => {} }
const flush = () => vi.advanceTimersByTimeAsync(0)

function setup({ handlers = {}, info = appInfo, tag = 'en' } = {}) {
  const fake = fakeBridge({ init: () => initAnswer(), ...handlers })
  const i18n = setupI18n({ languageTag: tag, productLocale: {} })
  const installer = createInstaller({ bridge: fake.bridge, appInfo: info, appResource, t: i18n.global.t, log: silent })
  return { fake, installer, state: installer.state }
}

async function started(opts) {
  const ctx = setup(opts)
  await ctx.installer.startup()
  await flush()
  return ctx
}

const reported = (fake) => fake.named('post_state_to_tracer').map((a) => a.state)
const downloading = (progress, total = 1000) => ({ state: 'Downloading', role: null, progress, total_bytes: total })
const installing = (role, progress = null) => ({ state: 'Installing', role, progress, total_bytes: 100 })

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }))
afterEach(() => vi.useRealTimers())

describe('start-up', () => {
  test('sizes the window, vetoes closing, logs, inits, reports Startup and starts an attempt', async () => {
    const { fake, state } = await started()
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      'host_set_size',
      'host_veto_close',
      'log',
      'init',
      'post_state_to_tracer',
      'install',
    ])
    expect(fake.named('host_set_size')[0]).toEqual({ width: 588, height: 441 })
    expect(fake.named('host_veto_close')[0]).toEqual({ veto: true })
    expect(fake.named('log')[0]).toEqual({ message: 'frontend init' })
    expect(fake.named('init')[0]).toEqual({ name: 'Tamrisk Clipway', appId: 'com.tamrisk.clipway', company: 'Tamrisk' })
    expect(fake.named('post_state_to_tracer')[0]).toEqual({
      state: 'Startup',
      appId: 'com.tamrisk.clipway',
      business: 'video',
      deviceId: 'dev-1',
      detail: '',
      url: '',
    })
    expect(fake.named('install')[0]).toEqual({
      name: 'Tamrisk Clipway',
      appId: 'com.tamrisk.clipway',
      feedUrl: 'https://dl.example/clipway-for-mac/latest-mac.yml',
      business: 'video',
      product: 'halcyra',
      brand: 'tamrisk',
      installDir: '',
      createShortcut: true,
    })
    expect(state.view).toBe('getInfo')
    expect(state.infoText).toBe('Downloading')
    expect(state.installDir).toBe(DEFAULT_DIR)
  })

  test('company is sent empty when the product has none', async () => {
    const { company, ...info } = appInfo
    const { fake } = await started({ info })
    expect(fake.named('init')[0].company).toBe('')
  })

  test.each([
    ['fails', () => Promise.reject(new Error('no'))],
    ['answers garbage', () => 'not json'],
  ])('init that %s shows the error view and starts nothing', async (_, init) => {
    const { fake, state, installer } = await started({ handlers: { init } })
    expect(state.view).toBe('error')
    expect(state.message).toBe('')
    expect(fake.named('post_state_to_tracer')).toEqual([])
    expect(fake.named('install')).toEqual([])
    // Retry starts with nothing known from init
    installer.startAttempt()
    await flush()
    expect(fake.named('install')[0].installDir).toBe('')
    expect(fake.named('post_state_to_tracer')).toEqual([])
  })

  test('a close request opens the quit dialog', async () => {
    const { fake, state } = await started()
    fake.emit('close_requested', null)
    expect(state.quitDialogOpen).toBe(true)
  })

  test('Customize while init is outstanding shows setup until the attempt starts', async () => {
    let answer
    const { installer, state } = setup({ handlers: { init: () => new Promise((r) => (answer = r)) } })
    const done = installer.startup()
    installer.customize()
    expect(state.view).toBe('setup')
    answer(initAnswer())
    await done
    expect(state.view).toBe('getInfo')
  })

  test('a trace URL from init is used for every report, Startup and Quit included', async () => {
    const { fake, installer } = await started({
      handlers: { init: () => initAnswer({ env: { traceURL: 'https://trace.example/t' } }) },
    })
    installer.confirmQuit()
    await flush()
    const urls = fake.named('post_state_to_tracer').map((a) => a.url)
    expect(urls).toEqual([
      'https://trace.example/t?state=Startup&nocache=1000000',
      'https://trace.example/t?state=Quit&nocache=1000000',
    ])
    expect(fake.named('post_state_to_tracer')[1].detail).toBe('getInfo')
    expect(fake.named('quit_app')).toHaveLength(1)
  })
})

describe('an attempt', () => {
  test('state events drive views, texts and de-duplicated reports', async () => {
    const { fake, state } = await started()
    fake.emit('install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null })
    expect(state.view).toBe('getInfo')
    await vi.advanceTimersByTimeAsync(150)
    fake.emit('install_state_changed', downloading(40))
    expect(state.view).toBe('download')
    expect(state.progress).toBe(40)
    expect(state.infoText).toBe('Downloading...')
    await vi.advanceTimersByTimeAsync(150)
    fake.emit('install_state_changed', downloading(50))
    await vi.advanceTimersByTimeAsync(150)
    fake.emit('install_state_changed', installing('core', 0))
    expect(state.view).toBe('install')
    expect(state.infoText).toBe('Installing core, please be patient...')
    await vi.advanceTimersByTimeAsync(150)
    fake.emit('install_state_changed', downloading(100)) // a late progress event
    await vi.advanceTimersByTimeAsync(150)
    fake.emit('install_state_changed', installing('installer'))
    expect(state.infoText).toBe('Completing final setup, please be patient...')
    expect(state.progress).toBe(100) // the final step carries no percentage
    fake.emit('install_state_changed', { state: 'Complete' })
    await vi.advanceTimersByTimeAsync(150)
    expect(reported(fake)).toEqual(['Startup', 'Parsing', 'Downloading', 'Installing', 'Downloading', 'Installing'])
  })

  test('the install step reports the connections the downloads took, and nothing when none are said', async () => {
    const details = (fake) =>
      fake.named('post_state_to_tracer').filter((a) => a.state === 'Installing').map((a) => a.detail)
    const said = await started()
    said.fake.emit('install_state_changed', downloading(100))
    said.fake.emit('install_state_changed', { ...installing('core', 0), connections: 'core 1, installer 8' })
    expect(details(said.fake)).toEqual(['connections: core 1, installer 8'])
    const unsaid = await started()
    unsaid.fake.emit('install_state_changed', downloading(100))
    unsaid.fake.emit('install_state_changed', installing('core', 0))
    expect(details(unsaid.fake)).toEqual([''])
  })

  test('a burst is handled once at once and once with its latest event', async () => {
    const { fake, state } = await started()
    for (let p = 1; p <= 10; p++) fake.emit('install_state_changed', downloading(p))
    expect(state.progress).toBe(1)
    await vi.advanceTimersByTimeAsync(149)
    expect(state.progress).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(state.progress).toBe(10)
  })

  test('a change of state inside one throttle window is handled at once, in order, never dropped', async () => {
    const { fake, state } = await started()
    const seen = []
    const stop = fake.bridge.listen('install_state_changed', () => seen.push(state.view))
    fake.emit('install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null })
    fake.emit('install_state_changed', downloading(10))
    fake.emit('install_state_changed', downloading(60)) // held back, then run before the next state
    fake.emit('install_state_changed', installing('core', 0))
    fake.emit('install_state_changed', installing('core', 30)) // held back
    stop()
    expect(reported(fake)).toEqual(['Startup', 'Parsing', 'Downloading', 'Installing'])
    expect(state.view).toBe('install')
    expect(state.receivedBytes).toBe(600)
    expect(state.progress).toBe(0)
    await vi.advanceTimersByTimeAsync(150)
    expect(state.progress).toBe(30)
    // a fast run from start to success, all within one window
    fake.emit('install_state_changed', installing('installer'))
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    expect(reported(fake)).toEqual(['Startup', 'Parsing', 'Downloading', 'Installing', 'Success'])
    expect(state.infoText).toBe('Completing final setup, please be patient...')
  })

  test('the speed text is taken once a second over the last seconds, until Installing', async () => {
    const MiB = 1024 * 1024
    const { fake, state } = await started()
    const total = 64 * MiB
    const at = (bytes) => downloading((bytes / total) * 100, total)
    fake.emit('install_state_changed', at(0))
    await vi.advanceTimersByTimeAsync(1000)
    fake.emit('install_state_changed', at(3 * MiB))
    await vi.advanceTimersByTimeAsync(1000)
    expect(state.speedText).toBe('1.50 MB/s')
    // 3 MiB a second for a while: the window forgets the slow start
    for (let s = 1; s <= 6; s++) {
      fake.emit('install_state_changed', at((3 + 3 * s) * MiB))
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(state.speedText).toBe('3.00 MB/s')
    // a stall shows as a falling speed, not as the average of the whole attempt
    await vi.advanceTimersByTimeAsync(3000)
    expect(state.speedText).toBe('1.20 MB/s')
    fake.emit('install_state_changed', installing('core', 0))
    await vi.advanceTimersByTimeAsync(150)
    fake.emit('install_state_changed', at(60 * MiB))
    await vi.advanceTimersByTimeAsync(3000)
    expect(state.speedText).toBe('1.20 MB/s')
  })

  test.each([
    [{ kind: 'tls', detail: 'SSL certificate problem (issuer: Corp Inspection CA)', context: { issuer: 'Corp Inspection CA' } }, 'Download failed [tls]'],
    [{ kind: 'proxy', context: { status: 407 } }, 'Download failed [proxy]'],
    [{ kind: 'disk_full', context: { required_bytes: 1500000000 } }, 'Download failed [disk_full]'],
    [{ kind: 42 }, 'Download failed [internal]'],
  ])('the Error report carries the failure kind %#', async (fields, detail) => {
    const { fake } = await started()
    fake.emit('install_finished', { error: true, message: 'Download failed', ...fields })
    await vi.advanceTimersByTimeAsync(500)
    expect(reported(fake)).toEqual(['Startup', 'Error'])
    expect(fake.named('post_state_to_tracer')[1].detail).toBe(detail)
  })

  test('a failure shows the message, reports Error with it, and ignores a held-back progress value', async () => {
    const { fake, state } = await started()
    fake.emit('install_state_changed', downloading(10))
    fake.emit('install_state_changed', downloading(20)) // held back
    fake.emit('install_finished', { error: true, message: 'checksum mismatch for core' })
    await vi.advanceTimersByTimeAsync(500)
    expect(state.view).toBe('error')
    expect(state.message).toBe('checksum mismatch for core')
    expect(state.progress).toBe(100)
    expect(reported(fake)).toEqual(['Startup', 'Downloading', 'Error'])
    expect(fake.named('post_state_to_tracer')[2].detail).toBe('checksum mismatch for core [internal]')
    expect(fake.listenerCount('install_state_changed')).toBe(0)
    expect(fake.listenerCount('install_finished')).toBe(0)
    expect(fake.named('quit_app')).toEqual([])
  })

  test('Retry after a failure, then success quits 8 s later without extra info', async () => {
    const { fake, state, installer } = await started()
    fake.emit('install_finished', { error: true, message: 'network down' })
    await flush()
    installer.startAttempt()
    expect(state.view).toBe('getInfo')
    expect(state.message).toBe('')
    expect(fake.listenerCount('install_state_changed')).toBe(1)
    fake.emit('install_state_changed', { state: 'Parsing' })
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    expect(state.view).toBe('success')
    expect(reported(fake)).toEqual(['Startup', 'Error', 'Parsing', 'Success'])
    await vi.advanceTimersByTimeAsync(7999)
    expect(fake.named('quit_app')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(fake.named('quit_app')).toHaveLength(1)
    expect(fake.named('write_extra_app_info')).toEqual([])
    expect(fake.named('install')).toHaveLength(2)
  })

  test('a source from init is written as extra info before quitting', async () => {
    const { fake } = await started({ handlers: { init: () => initAnswer({ source: 'landing-7' }) } })
    fake.emit('install_finished', { error: false, message: null })
    await vi.advanceTimersByTimeAsync(8000)
    expect(fake.named('write_extra_app_info')).toEqual([{ name: 'Tamrisk Clipway', info: '{"source":"landing-7"}' }])
    expect(fake.calls.map((c) => c.cmd).slice(-3)).toEqual(['post_state_to_tracer', 'write_extra_app_info', 'quit_app'])
  })

  test('a failed extra-info write keeps the success view and does not quit', async () => {
    const { fake, state } = await started({
      handlers: {
        init: () => initAnswer({ source: 's' }),
        write_extra_app_info: () => Promise.reject(new Error('disk')),
      },
    })
    fake.emit('install_finished', { error: false, message: null })
    await vi.advanceTimersByTimeAsync(1000)
    expect(state.view).toBe('success')
    expect(fake.named('quit_app')).toEqual([])
  })

  test('a failing install call shows the error view', async () => {
    const { state } = await started({ handlers: { install: () => Promise.reject(new Error('bad args')) } })
    expect(state.view).toBe('error')
    expect(state.message).toBe('')
  })

  test('a second attempt replaces the first one’s subscriptions', async () => {
    const { fake, installer } = await started()
    installer.startAttempt()
    expect(fake.listenerCount('install_state_changed')).toBe(1)
    expect(fake.listenerCount('install_finished')).toBe(1)
  })
})

describe('what the user and a screen reader are told about progress', () => {
  const MB = 1_000_000
  const total = 150 * MB
  const at = (bytes) => downloading((bytes / total) * 100, total)

  test('amounts, time left and the value text; step titles read at once, progress at most every 10 s', async () => {
    const { fake, state, installer } = await started()
    expect(state.status).toBe('Retrieving installation info, please be patient...')
    fake.emit('install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null })
    fake.emit('install_state_changed', { state: 'Downloading', role: null, progress: 0, total_bytes: 0 })
    expect(state.status).toBe('Downloading...')
    expect(installer.amountText()).toBe('')
    const statuses = []
    for (let s = 1; s <= 25; s++) {
      fake.emit('install_state_changed', at(s * 2 * MB))
      await vi.advanceTimersByTimeAsync(1000)
      statuses.push(state.status)
    }
    // 50 MB of 150 at 2 MB/s: 50 s left
    expect(installer.amountText()).toBe('50 MB of 150 MB')
    expect(installer.timeLeftText()).toBe('about 50 seconds left')
    expect(installer.progressLine()).toBe('33%, 50 MB of 150 MB, about 50 seconds left')
    // one progress line per 10 s, the same texts as the value text at that moment
    const changes = statuses.filter((text, i) => text !== (statuses[i - 1] ?? 'Downloading...'))
    expect(changes).toEqual(['13%, 20 MB of 150 MB, about 1 minute left', '27%, 40 MB of 150 MB, about 55 seconds left'])
    fake.emit('install_state_changed', installing('core', 0))
    expect(state.status).toBe('Installing core, please be patient...')
    expect(installer.progressLine()).toBe('0%')
    expect(state.secondsLeft).toBeNull()
  })

  test('a wait while the feed is fetched is shown and announced too', async () => {
    const { fake, state, installer } = await started()
    fake.emit('install_waiting', { host: 'feed.example.com' })
    expect(state.view).toBe('getInfo')
    expect(installer.waitingText()).toBe('Waiting for feed.example.com…')
    expect(state.status).toBe('Waiting for feed.example.com…')
    fake.emit('install_waiting', { host: null })
    expect(installer.waitingText()).toBe('')
    // a payload without a text host is no wait
    fake.emit('install_waiting', { host: 42 })
    fake.emit('install_waiting', null)
    expect(installer.waitingText()).toBe('')
  })

  test('the wait for a silent host: shown, announced once, time left hidden, then a fresh estimate', async () => {
    const { fake, state, installer } = await started()
    for (let s = 1; s <= 6; s++) {
      fake.emit('install_state_changed', at(s * MB))
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(installer.timeLeftText()).not.toBe('')
    fake.emit('install_waiting', { host: 'dl.example.com' })
    expect(installer.waitingText()).toBe('Waiting for dl.example.com…')
    expect(state.status).toBe('Waiting for dl.example.com…')
    expect(installer.timeLeftText()).toBe('')
    expect(installer.progressLine()).toBe('4%, 6 MB of 150 MB')
    const announced = []
    for (let s = 0; s < 25; s++) {
      fake.emit('install_waiting', { host: 'dl.example.com' }) // repeated: nothing new
      await vi.advanceTimersByTimeAsync(1000)
      announced.push(state.status)
    }
    expect(new Set(announced)).toEqual(new Set(['Waiting for dl.example.com…']))
    expect(installer.timeLeftText()).toBe('')
    fake.emit('install_waiting', { host: null })
    expect(installer.waitingText()).toBe('')
    fake.emit('install_state_changed', at(7 * MB))
    await vi.advanceTimersByTimeAsync(1000)
    // the speed before the silence is forgotten: unknown until watched again
    expect(installer.timeLeftText()).toBe('')
    for (let s = 8; s <= 12; s++) {
      fake.emit('install_state_changed', at(s * MB))
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(installer.timeLeftText()).toBe('about 2 minutes left')
    fake.emit('install_waiting', { host: 'dl.example.com' })
    fake.emit('install_finished', { error: true, message: 'timed out', kind: 'timeout' })
    await flush()
    expect(installer.waitingText()).toBe('')
  })

  test('numbers follow the locale', async () => {
    const fake = fakeBridge({ init: () => initAnswer() })
    const i18n = setupI18n({ languageTag: 'de', productLocale: {} })
    const installer = createInstaller({ bridge: fake.bridge, appInfo, appResource, t: i18n.global.t, log: silent, locale: () => 'de' })
    await installer.startup()
    for (let s = 1; s <= 5; s++) {
      fake.emit('install_state_changed', at(s * 1.5 * MB))
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(installer.progressLine()).toBe('5\u00a0%, 7,5 MB von 150 MB, noch etwa 2 Minuten')
  })
})

describe('folder choice', () => {
  test.each([
    ['cancelled', null, null, DEFAULT_DIR, 0],
    ['accepted', '/Volumes/Apps', true, '/Volumes/Apps', 0],
    ['refused', '/System', false, DEFAULT_DIR, 1],
  ])('%s', async (_, picked, writable, dir, boxes) => {
    const { fake, state, installer } = await started({
      handlers: { host_pick_folder: () => picked, check_install_dir: () => writable },
    })
    await installer.chooseFolder()
    expect(fake.named('host_pick_folder')[0]).toEqual({ defaultPath: DEFAULT_DIR })
    expect(fake.named('check_install_dir')).toEqual(picked ? [{ installDir: picked }] : [])
    expect(state.installDir).toBe(dir)
    expect(fake.named('host_message_box')).toHaveLength(boxes)
    if (boxes) {
      expect(fake.named('host_message_box')[0]).toEqual({
        title: ' Installer',
        message: 'Please ensure there is at least 500MB of free space and that the program has write access',
        kind: 'warning',
      })
    }
  })

  test('a chosen folder is sent as chosen; choosing the default again sends it empty', async () => {
    let pick = '/Volumes/Apps'
    const { fake, installer } = await started({
      handlers: { host_pick_folder: () => pick, check_install_dir: () => true },
    })
    await installer.chooseFolder()
    installer.startAttempt()
    pick = DEFAULT_DIR
    await installer.chooseFolder()
    installer.startAttempt()
    expect(fake.named('install').map((a) => a.installDir)).toEqual(['', '/Volumes/Apps', ''])
  })

  test('the shortcut checkbox value is sent', async () => {
    const { fake, installer, state } = await started()
    state.createShortcut = false
    installer.startAttempt()
    expect(fake.named('install')[1].createShortcut).toBe(false)
  })
})

test('quit_app failure is logged and changes nothing', async () => {
  const error = vi.fn()
  const fake = fakeBridge({ init: () => initAnswer(), quit_app: () => Promise.reject(new Error('gone')) })
  const i18n = setupI18n({ languageTag: 'en' })
  const installer = createInstaller({ bridge: fake.bridge, appInfo, appResource, t: i18n.global.t, log: { log() {}, error } })
  await installer.startup()
  await installer.confirmQuit()
  expect(error).toHaveBeenCalledWith('quit_app error:', expect.any(Error))
})

describe('stopping a run: Cancel and Pause', () => {
  const cancelled = { error: true, message: 'The installation was cancelled', kind: 'cancelled', detail: null, context: null }
  const commands = (fake) => fake.calls.map((c) => c.cmd).filter((c) => !['post_state_to_tracer', 'log'].includes(c))

  async function downloadingRun(opts) {
    const ctx = await started(opts)
    ctx.fake.emit('install_state_changed', downloading(40))
    await vi.advanceTimersByTimeAsync(150)
    return ctx
  }

  test('Cancel while downloading stops the run; its end shows the cancelled view and reports Cancelled', async () => {
    const { fake, state, installer } = await downloadingRun()
    await installer.cancel()
    expect(fake.named('cancel_install')).toEqual([{}])
    expect(state.stopping).toBe('cancel')
    // a second press while the stop is under way asks nothing more
    await installer.cancel()
    await installer.pause()
    expect(fake.named('cancel_install')).toHaveLength(1)
    expect(state.view).toBe('download')
    fake.emit('install_finished', cancelled)
    await flush()
    expect(state.view).toBe('cancelled')
    expect(state.stopping).toBe(null)
    expect(state.status).toBe('The installation was cancelled.')
    expect(reported(fake)).toEqual(['Startup', 'Downloading', 'Cancelled'])
    expect(fake.listenerCount('install_finished')).toBe(0)
    expect(fake.named('quit_app')).toEqual([])
    // Start again: a new run, the downloads it kept are the native side's to reuse
    installer.startAttempt()
    expect(state.view).toBe('getInfo')
    expect(fake.named('install')).toHaveLength(2)
  })

  test('Cancel while unpacking is offered; Pause is not', async () => {
    const { fake, state, installer } = await downloadingRun()
    fake.emit('install_state_changed', installing('core', 10))
    await installer.pause()
    expect(fake.named('cancel_install')).toEqual([])
    await installer.cancel()
    expect(fake.named('cancel_install')).toHaveLength(1)
    fake.emit('install_finished', cancelled)
    await flush()
    expect(state.view).toBe('cancelled')
  })

  test('neither is offered before the download starts or after the run ended', async () => {
    const { fake, installer } = await started()
    await installer.cancel() // getInfo
    await installer.pause()
    fake.emit('install_finished', { error: true, message: 'Download failed', kind: 'network' })
    await flush()
    await installer.cancel()
    await installer.pause()
    expect(fake.named('cancel_install')).toEqual([])
  })

  test('Pause keeps the bar, shows Paused and reports it; Resume runs install again and the download goes on', async () => {
    const { fake, state, installer } = await downloadingRun()
    await installer.pause()
    expect(fake.named('cancel_install')).toEqual([{}])
    fake.emit('install_finished', cancelled)
    await flush()
    expect(state.view).toBe('paused')
    expect(state.progress).toBe(40)
    expect(state.infoText).toBe('Paused')
    expect(state.status).toBe('Paused')
    expect(state.speedText).toBe('')
    expect(reported(fake)).toEqual(['Startup', 'Downloading', 'Paused'])
    installer.resume()
    expect(fake.named('install')).toHaveLength(2)
    expect(fake.named('install')[1]).toEqual(fake.named('install')[0])
    fake.emit('install_state_changed', downloading(45))
    expect(state.view).toBe('download')
    expect(reported(fake)).toEqual(['Startup', 'Downloading', 'Paused', 'Downloading'])
  })

  test('Cancel on the paused view ends what the pause kept without asking the native side', async () => {
    const { fake, state, installer } = await downloadingRun()
    await installer.pause()
    fake.emit('install_finished', cancelled)
    await flush()
    await installer.cancel()
    expect(state.view).toBe('cancelled')
    expect(fake.named('cancel_install')).toHaveLength(1)
    expect(reported(fake)).toEqual(['Startup', 'Downloading', 'Paused', 'Cancelled'])
  })

  test.each([
    ['an unknown command', () => Promise.reject(new Error('command cancel_install not found'))],
    ['a thrown error', () => {
      throw new Error('bridge gone')
    }],
  ])('a native side that refuses the stop (%s) leaves the run going and the controls usable', async (_, refuse) => {
    const error = vi.fn()
    const fake = fakeBridge({ init: () => initAnswer(), cancel_install: refuse })
    const i18n = setupI18n({ languageTag: 'en' })
    const installer = createInstaller({ bridge: fake.bridge, appInfo, appResource, t: i18n.global.t, log: { log() {}, error } })
    await installer.startup()
    fake.emit('install_state_changed', downloading(40))
    await installer.cancel()
    expect(error).toHaveBeenCalledWith('cancel_install error:', expect.any(Error))
    expect(installer.state.view).toBe('download')
    expect(installer.state.stopping).toBe(null)
    await installer.pause()
    expect(fake.named('cancel_install')).toHaveLength(2)
    fake.emit('install_state_changed', downloading(60))
    await vi.advanceTimersByTimeAsync(150)
    expect(installer.state.progress).toBe(60)
    expect(reported(fake)).toEqual(['Startup', 'Downloading'])
  })

  test.each([
    // the run got to its end before the stop reached it: that end is what the user sees
    ['cancel', { error: false, message: null }, 'success', 'Success'],
    ['pause', { error: false, message: null }, 'success', 'Success'],
    ['cancel', { error: true, message: 'Download failed', kind: 'disk_full' }, 'error', 'Error'],
    ['pause', { error: true, message: 'Download failed', kind: 'network' }, 'error', 'Error'],
  ])('%s, then the run ends with %j: %s', async (how, end, view, report) => {
    const { fake, state, installer } = await downloadingRun()
    await installer[how]()
    fake.emit('install_finished', end)
    await flush()
    expect(state.view).toBe(view)
    expect(reported(fake).at(-1)).toBe(report)
  })

  test('a cancelled end the user did not ask for is a failure like any other', async () => {
    const { fake, state } = await downloadingRun()
    fake.emit('install_finished', cancelled)
    await flush()
    expect(state.view).toBe('error')
    expect(fake.named('post_state_to_tracer').at(-1).detail).toBe('The installation was cancelled [cancelled]')
  })
})

describe('closing the window', () => {
  test.each([
    ['during a download', async ({ fake }) => fake.emit('install_state_changed', downloading(10)), true],
    ['while unpacking', async ({ fake }) => fake.emit('install_state_changed', installing('core', 10)), true],
    ['while the feed is read', async () => {}, true],
    ['after a failure', async ({ fake }) => fake.emit('install_finished', { error: true, message: 'x', kind: 'network' }), false],
    [
      'after a cancel',
      async ({ fake, installer }) => {
        fake.emit('install_state_changed', downloading(10))
        await installer.cancel()
        fake.emit('install_finished', { error: true, message: 'x', kind: 'cancelled' })
      },
      false,
    ],
    [
      'while the stop the user asked for is under way',
      async ({ fake, installer }) => {
        fake.emit('install_state_changed', downloading(10))
        await installer.cancel()
      },
      false,
    ],
    [
      'while paused',
      async ({ fake, installer }) => {
        fake.emit('install_state_changed', downloading(10))
        await installer.pause()
        fake.emit('install_finished', { error: true, message: 'x', kind: 'cancelled' })
      },
      false,
    ],
    ['after success', async ({ fake }) => fake.emit('install_finished', { error: false, message: null }), false],
  ])('%s asks first: %s', async (_, before, asks) => {
    const ctx = await started()
    await before(ctx)
    await flush()
    const viewBefore = ctx.state.view
    ctx.fake.emit('close_requested', null)
    await flush()
    expect(ctx.state.quitDialogOpen).toBe(asks)
    expect(ctx.fake.named('quit_app')).toHaveLength(asks ? 0 : 1)
    if (!asks) expect(ctx.fake.named('post_state_to_tracer').at(-1)).toMatchObject({ state: 'Quit', detail: viewBefore })
  })

  test('while the installer starts (init outstanding) it asks', async () => {
    const { fake, state, installer } = setup({ handlers: { init: () => new Promise(() => {}) } })
    installer.startup()
    await flush()
    expect(state.view).toBe('welcome')
    fake.emit('close_requested', null)
    expect(state.quitDialogOpen).toBe(true)
    expect(fake.named('quit_app')).toEqual([])
  })

  test('Quit in the dialog during a run stops the run before the process ends', async () => {
    const { fake, installer } = await started()
    fake.emit('install_state_changed', downloading(10))
    fake.emit('close_requested', null)
    await installer.confirmQuit()
    const order = fake.calls.map((c) => c.cmd).filter((c) => c === 'cancel_install' || c === 'quit_app')
    expect(order).toEqual(['cancel_install', 'quit_app'])
  })
})

describe('the end of a successful run', () => {
  test.each([
    ['the folder init offered', null, 'Tamrisk Clipway is installed in \u2068/Applications\u2069.'],
    ['a chosen folder', '/Volumes/Apps', 'Tamrisk Clipway is installed in \u2068/Volumes/Apps\u2069.'],
  ])('names the product and %s, and a screen reader is told', async (_, pick, text) => {
    const { fake, state, installer } = await started({ handlers: { host_pick_folder: () => pick, check_install_dir: () => true } })
    if (pick) {
      await installer.chooseFolder()
      installer.startAttempt()
    }
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    expect(state.view).toBe('success')
    expect(state.successText).toBe(text)
    expect(state.status).toBe(text)
  })

  test('without a known folder it says the product is installed', async () => {
    const { fake, state } = await started({ handlers: { init: () => initAnswer({ installDir: '' }) } })
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    expect(state.successText).toBe('Tamrisk Clipway is installed.')
  })

  test('in German the sentence is German', async () => {
    const { fake, state } = await started({ tag: 'de' })
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    expect(state.successText).toBe('Tamrisk Clipway ist in \u2068/Applications\u2069 installiert.')
  })

  test('a release found already installed says so and offers a reinstall, which runs in full', async () => {
    const { fake, state, installer } = await started()
    fake.emit('install_finished', { error: false, message: null, already_installed: true })
    await flush()
    expect(state.view).toBe('success')
    expect(state.successText).toBe('Tamrisk Clipway is already installed in \u2068/Applications\u2069.')
    expect(fake.named('install').at(-1).reinstall).toBeUndefined()
    installer.reinstall()
    await flush()
    expect(state.view).not.toBe('success')
    expect(fake.named('install').at(-1)).toMatchObject({ reinstall: true })
    // The reading time's quit was called off: the reinstall runs to its own end.
    await vi.advanceTimersByTimeAsync(20_000)
    expect(fake.named('quit_app')).toEqual([])
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    expect(state.successText).toBe('Tamrisk Clipway is installed in \u2068/Applications\u2069.')
  })

  test('a fresh install offers no reinstall', async () => {
    const { fake, state, installer } = await started()
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    installer.reinstall()
    expect(state.view).toBe('success')
    expect(fake.named('install')).toHaveLength(1)
  })

  test('OK quits at once, and only once', async () => {
    const { fake, installer } = await started()
    installer.finish() // not yet: the run is still going
    expect(fake.named('quit_app')).toEqual([])
    fake.emit('install_finished', { error: false, message: null })
    await flush()
    await vi.advanceTimersByTimeAsync(1000)
    installer.finish()
    await installer.finish()
    fake.emit('close_requested', null)
    expect(fake.named('quit_app')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(fake.named('quit_app')).toHaveLength(1)
  })
})

describe('speed and time left after a resume', () => {
  const MiB = 1024 * 1024
  const total = 100 * MiB
  const at = (bytes, extra = {}) => ({ ...downloading((bytes / total) * 100, total), ...extra })

  // A run that reports what the kept part files hold at once, then 1 MiB a second.
  async function resumed(extra = () => ({})) {
    const ctx = await started()
    ctx.fake.emit('install_state_changed', { state: 'Downloading', role: null, progress: 0, total_bytes: 0 })
    await vi.advanceTimersByTimeAsync(150)
    let bytes = 80 * MiB
    ctx.fake.emit('install_state_changed', at(bytes, extra(bytes)))
    for (let s = 1; s <= 8; s++) {
      await vi.advanceTimersByTimeAsync(1000)
      bytes += MiB
      ctx.fake.emit('install_state_changed', at(bytes, extra(bytes)))
    }
    await vi.advanceTimersByTimeAsync(1000)
    return ctx
  }

  test('bytes already on disk count for the bar and the time left, never as speed', async () => {
    const { state, installer } = await resumed()
    expect(state.speedText).toBe('1.00 MB/s')
    // 12 MiB left at 1 MiB/s
    expect(state.secondsLeft).toBeCloseTo(12, 0)
    expect(installer.timeLeftText()).toBe('about 10 seconds left')
    expect(installer.amountText()).toBe('92 MB of 104 MB')
  })

  test('a report that says how many bytes were kept is taken as it stands', async () => {
    const { state } = await resumed(() => ({ resumed_bytes: 80 * MiB }))
    expect(state.speedText).toBe('1.00 MB/s')
    expect(state.secondsLeft).toBeCloseTo(12, 0)
  })

  test('Retry after a failure starts the speed again from nothing', async () => {
    const { fake, state, installer } = await resumed()
    fake.emit('install_finished', { error: true, message: 'Download failed', kind: 'network' })
    await flush()
    installer.startAttempt()
    expect(state.speedText).toBe('')
    fake.emit('install_state_changed', at(90 * MiB))
    // the 90 MiB the first report counts were there before: nothing arrived in this second
    await vi.advanceTimersByTimeAsync(1000)
    expect(state.speedText).toBe('0.00 KB/s')
    fake.emit('install_state_changed', at(92 * MiB))
    await vi.advanceTimersByTimeAsync(1000)
    expect(state.speedText).toBe('1.00 MB/s')
  })
})
