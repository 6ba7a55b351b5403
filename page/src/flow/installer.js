// The installer flow: start-up, attempts, progress, state reports, folder choice and quitting.
// Kept free of DOM and component code so that it can be driven by tests with a fake bridge.
import { reactive } from 'vue'
import { throttleValues } from '../logic/throttle.js'
import { speedText } from '../logic/speed.js'
import { configValue } from '../logic/config.js'
import { installDirArgument } from '../logic/installDir.js'
import { StateReporter } from '../logic/tracer.js'
import { readFailure } from '../logic/failure.js'
import { proxyAskingSignIn } from '../logic/proxySignIn.js'
import { TimeLeftEstimator, formatAmounts, formatDuration, formatPercent } from '../logic/progress.js'

export const STATE_THROTTLE_MS = 150
export const SPEED_INTERVAL_MS = 1000
export const QUIT_DELAY_MS = 300
// A screen reader hears at most one progress line in this time; step titles are read at once.
export const ANNOUNCE_INTERVAL_MS = 10_000
const ATTEMPT_VIEWS = ['getInfo', 'download', 'install']

// The parts of a progress line are a list, not a sentence: no "and" before the last one.
function joinList(parts, lang) {
  const language = String(lang).split('-')[0]
  const separator = ['ar', 'fa'].includes(language) ? '، ' : ['ja', 'zh'].includes(language) ? '、' : ', '
  return parts.join(separator)
}

export function createInstaller({
  bridge,
  appInfo,
  appResource = {},
  t,
  timers = globalThis,
  now = () => Date.now(),
  log = console,
  // the document's language tag, for numbers and units
  locale = () => 'en',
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
    // received and total bytes of the download; seconds left, null while unknown
    receivedBytes: 0,
    totalBytes: 0,
    secondsLeft: null,
    // the host the download waits for after a silence, '' while bytes flow
    waitingHost: '',
    // the polite status line a screen reader reads out
    status: '',
    message: '',
    // kind, detail and context of the last failure as install_finished reported them
    failure: null,
    logPath: '',
    quitDialogOpen: false,
    // the proxy sign-in dialog while open: { proxy: "host:port", rejected }; never the
    // credentials, which the dialog keeps to itself until it hands them over
    proxySignIn: null,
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
  const estimator = new TimeLeftEstimator()
  let lastAnnounced = -Infinity
  let attempt = null
  // the proxy this run was given a sign-in for; its next 407 means the sign-in was refused
  let signedInProxy = ''

  function announce(text) {
    state.status = text
    lastAnnounced = now()
  }

  function setInfo(text) {
    if (state.infoText === text) return
    state.infoText = text
    announce(text)
  }

  function onTick() {
    state.speedText = speedText(meter.bytes, now() - meter.start, locale())
    if (state.view !== 'download') return
    estimator.sample(now(), meter.bytes, state.totalBytes)
    state.secondsLeft = state.waitingHost ? null : estimator.secondsLeft()
    if (!state.waitingHost && now() - lastAnnounced >= ANNOUNCE_INTERVAL_MS) announce(progressLine(state))
  }

  function stopSpeedTimer() {
    if (meter.timer !== null) timers.clearInterval(meter.timer)
    meter.timer = null
  }

  function endSubscriptions(current) {
    if (!current) return
    current.throttled.cancel()
    current.unlistenState()
    current.unlistenFinished()
    current.unlistenWaiting()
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
        setInfo(t('Downloading') + '...')
        state.totalBytes = Number.isFinite(payload.total_bytes) && payload.total_bytes > 0 ? payload.total_bytes : 0
        meter.bytes = (state.totalBytes * (progress ?? 0)) / 100
        state.receivedBytes = meter.bytes
        reporter.report('Downloading')
        break
      case 'Installing':
        stopSpeedTimer()
        if (ATTEMPT_VIEWS.includes(state.view)) state.view = 'install'
        // The final step carries no percentage; the bar keeps what it showed.
        if (progress !== null) state.progress = progress
        state.secondsLeft = null
        setInfo(
          payload.role === 'installer'
            ? t('Completing final setup, please be patient...')
            : t('Installing %{role}, please be patient...', { role: payload.role ?? '' }),
        )
        reporter.report('Installing')
        break
      default:
        break
    }
  }

  function onWaiting(current, payload) {
    if (attempt !== current) return
    const host = typeof payload?.host === 'string' ? payload.host.trim() : ''
    if (host === state.waitingHost) return
    state.waitingHost = host
    if (host) {
      state.secondsLeft = null
      announce(waitingText(host))
    } else {
      // The speed before the silence says nothing about the speed after it.
      estimator.reset()
    }
  }

  function waitingText(host) {
    return t('Waiting for %{host}…', { host })
  }

  async function onFinished(current, payload) {
    if (attempt !== current) return
    endSubscriptions(current)
    attempt = null
    state.progress = 100
    state.waitingHost = ''
    state.secondsLeft = null
    stopSpeedTimer()
    if (payload?.error) {
      state.view = 'error'
      state.message = payload.message ?? ''
      state.failure = readFailure(payload)
      const proxy = proxyAskingSignIn(state.failure)
      if (proxy) state.proxySignIn = { proxy, rejected: proxy === signedInProxy }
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
    state.proxySignIn = null
    state.view = 'getInfo'
    state.message = ''
    state.failure = null

    endSubscriptions(attempt)
    const current = {}
    // Only progress values are thinned out; every change of state or step (an Installing event's
    // role) is handled, once and in order.
    current.throttled = throttleValues((p) => onStateChanged(current, p), STATE_THROTTLE_MS, (p) => `${p?.state}/${p?.role}`, timers)
    current.unlistenState = listen('install_state_changed', current.throttled)
    current.unlistenFinished = listen('install_finished', (p) => onFinished(current, p))
    current.unlistenWaiting = listen('install_waiting', (p) => onWaiting(current, p))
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
    state.receivedBytes = 0
    state.totalBytes = 0
    state.secondsLeft = null
    state.waitingHost = ''
    announce(t('Retrieving installation info, please be patient...'))
    meter.start = now()
    meter.bytes = 0
    estimator.reset()
    stopSpeedTimer()
    meter.timer = timers.setInterval(onTick, SPEED_INTERVAL_MS)
  }

  /** The progress in words: "45%, 68 MB of 150 MB, about 1 minute left"; parts not known are left out. */
  function progressLine(s) {
    const lang = locale()
    const parts = [formatPercent(s.progress, lang)]
    if (s.view === 'download') {
      const amount = amountText(s, lang)
      if (amount) parts.push(amount)
      const left = timeLeftText(s, lang)
      if (left) parts.push(left)
    }
    return joinList(parts, lang)
  }

  function amountText(s, lang = locale()) {
    if (!(s.totalBytes > 0)) return ''
    return t('%{received} of %{total}', formatAmounts(s.receivedBytes, s.totalBytes, lang))
  }

  function timeLeftText(s, lang = locale()) {
    if (s.secondsLeft === null || s.waitingHost) return ''
    return t('about %{time} left', { time: formatDuration(s.secondsLeft, lang) })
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

  // The credentials go to the native side in this one call and are kept nowhere here; the
  // attempt starts again as Retry starts it. A refused hand-over leaves the error view as it was.
  async function submitProxySignIn(user, password) {
    const sign = state.proxySignIn
    if (!sign) return
    state.proxySignIn = null
    try {
      await invoke('set_proxy_credentials', { proxy: sign.proxy, user, password })
    } catch (e) {
      log.error('set_proxy_credentials error:', e)
      return
    }
    signedInProxy = sign.proxy
    startAttempt()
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
    submitProxySignIn,
    cancelProxySignIn: () => {
      state.proxySignIn = null
    },
    get extraInfo() {
      return extraInfo
    },
    progressLine: () => progressLine(state),
    amountText: () => amountText(state),
    timeLeftText: () => timeLeftText(state),
    waitingText: () => (state.waitingHost ? waitingText(state.waitingHost) : ''),
  }
}
