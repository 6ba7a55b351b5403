// The installer flow: start-up, attempts, progress, state reports, folder choice and quitting.
// Kept free of DOM and component code so that it can be driven by tests with a fake bridge.
import { reactive } from 'vue'
import { throttle } from '../logic/throttle.js'
import { speedText } from '../logic/speed.js'
import { configValue } from '../logic/config.js'
import { installDirArgument } from '../logic/installDir.js'
import { StateReporter } from '../logic/tracer.js'
import { readFailure } from '../logic/failure.js'

export const STATE_THROTTLE_MS = 150
export const SPEED_INTERVAL_MS = 1000
export const QUIT_DELAY_MS = 300
const ATTEMPT_VIEWS = ['getInfo', 'download', 'install']

export function createInstaller({
  bridge,
  appInfo,
  appResource = {},
  t,
  timers = globalThis,
  now = () => Date.now(),
  log = console,
}) {
  const { invoke, listen, host } = bridge
  // Every text argument is sent, empty when the product leaves it out: the native side
  // refuses a call with a missing argument.
  const setting = (key) => String(configValue(appInfo, key) ?? '')

  const state = reactive({
    view: 'welcome',
    installDir: '',
    defaultInstallDir: '',
    createShortcut: true,
    progress: 0,
    infoText: '',
    speedText: '',
    message: '',
    // kind, detail and context of the last failure as install_finished reported them
    failure: null,
    logPath: '',
    quitDialogOpen: false,
    licenceDialogOpen: false,
    traceBase: '',
    deviceId: '',
  })

  const configExtra = configValue(appInfo, 'extraInfo')
  let extraInfo = configExtra && typeof configExtra === 'object' ? { ...configExtra } : null

  const reporter = new StateReporter({
    invoke,
    appInfo,
    now,
    log,
    context: () => ({
      traceBase: state.traceBase,
      deviceId: state.deviceId,
      trace: configValue(appInfo, 'trace'),
    }),
  })

  const meter = { start: 0, bytes: 0, timer: null }
  let attempt = null

  function stopSpeedTimer() {
    if (meter.timer !== null) timers.clearInterval(meter.timer)
    meter.timer = null
  }

  function endSubscriptions(current) {
    if (!current) return
    current.throttled.cancel()
    current.unlistenState()
    current.unlistenFinished()
  }

  function onStateChanged(current, payload) {
    if (attempt !== current || !payload) return
    const progress = Number.isFinite(payload.progress) ? payload.progress : null
    switch (payload.state) {
      case 'Parsing':
        reporter.report('Parsing')
        break
      case 'Downloading':
        if (progress !== null) state.progress = progress
        if (ATTEMPT_VIEWS.includes(state.view)) state.view = 'download'
        state.infoText = t('Downloading') + '...'
        meter.bytes = ((payload.total_bytes ?? 0) * (progress ?? 0)) / 100
        reporter.report('Downloading')
        break
      case 'Installing':
        stopSpeedTimer()
        if (ATTEMPT_VIEWS.includes(state.view)) state.view = 'install'
        // The final step carries no percentage; the bar keeps what it showed.
        if (progress !== null) state.progress = progress
        state.infoText =
          payload.role === 'installer'
            ? t('Completing final setup, please be patient...')
            : t('Installing %{role}, please be patient...', { role: payload.role ?? '' })
        reporter.report('Installing')
        break
      default:
        break
    }
  }

  async function onFinished(current, payload) {
    if (attempt !== current) return
    endSubscriptions(current)
    attempt = null
    state.progress = 100
    stopSpeedTimer()
    if (payload?.error) {
      state.view = 'error'
      state.message = payload.message ?? ''
      state.failure = readFailure(payload)
      // Statistics count failures by kind without parsing texts, as silent mode reports them:
      // "Download failed [network]"; a native side too old to send a kind counts as internal.
      await reporter.report('Error', `${state.message} [${state.failure.kind || 'internal'}]`)
      return
    }
    state.view = 'success'
    await reporter.report('Success')
    if (extraInfo) {
      try {
        await invoke('write_extra_app_info', { name: setting('name'), info: JSON.stringify(extraInfo) })
      } catch (e) {
        log.error('write_extra_app_info error:', e)
        return
      }
    }
    timers.setTimeout(quitApp, QUIT_DELAY_MS)
  }

  function startAttempt() {
    state.view = 'getInfo'
    state.message = ''
    state.failure = null

    endSubscriptions(attempt)
    const current = {}
    current.throttled = throttle((p) => onStateChanged(current, p), STATE_THROTTLE_MS, timers)
    current.unlistenState = listen('install_state_changed', current.throttled)
    current.unlistenFinished = listen('install_finished', (p) => onFinished(current, p))
    attempt = current

    invoke('install', {
      name: setting('name'),
      appId: setting('appId'),
      feedUrl: setting('feedURL'),
      business: setting('business'),
      product: setting('app'),
      brand: setting('brand'),
      installDir: installDirArgument(state.installDir, state.defaultInstallDir),
      createShortcut: state.createShortcut,
    }).catch((e) => {
      log.error('install error:', e)
      if (attempt !== current) return
      endSubscriptions(current)
      attempt = null
      stopSpeedTimer()
      state.view = 'error'
      state.message = ''
    })

    state.infoText = t('Downloading')
    state.speedText = ''
    meter.start = now()
    meter.bytes = 0
    stopSpeedTimer()
    meter.timer = timers.setInterval(() => {
      state.speedText = speedText(meter.bytes, now() - meter.start)
    }, SPEED_INTERVAL_MS)
  }

  async function startup() {
    const win = appResource.window
    if (win) host.setSize(win.width, win.height).catch((e) => log.error('set size error:', e))
    host.vetoClose(true).catch((e) => log.error('veto close error:', e))
    host.onCloseRequested(() => {
      state.quitDialogOpen = true
    })

    log.log('frontend init')
    invoke('log', { message: 'frontend init' }).catch(() => {})

    let answer
    try {
      const raw = await invoke('init', {
        name: setting('name'),
        appId: setting('appId'),
        company: setting('company'),
      })
      answer = typeof raw === 'string' ? JSON.parse(raw) : raw
      if (!answer || typeof answer !== 'object') throw new Error('init answered no object')
    } catch (e) {
      log.error('init error:', e)
      state.view = 'error'
      return
    }

    state.traceBase = answer.env?.traceURL ?? ''
    state.defaultInstallDir = answer.installDir ?? ''
    state.installDir = state.defaultInstallDir
    state.deviceId = answer.deviceId ?? ''
    state.logPath = typeof answer.logPath === 'string' ? answer.logPath : ''
    if (answer.source !== undefined) extraInfo = { ...(extraInfo ?? {}), source: answer.source }

    reporter.report('Startup')
    startAttempt()
  }

  async function chooseFolder() {
    let picked
    try {
      picked = await host.pickFolder(state.installDir)
    } catch (e) {
      log.error('folder chooser error:', e)
      return
    }
    if (!picked) return
    let writable = false
    try {
      writable = (await invoke('check_install_dir', { installDir: picked })) === true
    } catch (e) {
      log.error('check_install_dir error:', e)
    }
    if (writable) {
      state.installDir = picked
      return
    }
    await host
      .messageBox(
        t('%{app} Installer', { app: '' }),
        t('Please ensure there is at least 500MB of free space and that the program has write access'),
        'warning',
      )
      .catch((e) => log.error('message box error:', e))
  }

  function quitApp() {
    return invoke('quit_app').catch((e) => log.error('quit_app error:', e))
  }

  function confirmQuit() {
    reporter.report('Quit', state.view)
    return quitApp()
  }

  return {
    state,
    startup,
    startAttempt,
    chooseFolder,
    confirmQuit,
    customize: () => {
      state.view = 'setup'
    },
    openQuitDialog: () => {
      state.quitDialogOpen = true
    },
    closeQuitDialog: () => {
      state.quitDialogOpen = false
    },
    openLicence: () => {
      state.licenceDialogOpen = true
    },
    closeLicence: () => {
      state.licenceDialogOpen = false
    },
    get extraInfo() {
      return extraInfo
    },
  }
}
