// The installer flow: start-up, attempts, progress, state reports, folder choice and quitting.
// Kept free of DOM and component code so that it can be driven by tests with a fake bridge.
import { reactive } from 'vue'
import { throttleValues } from '../logic/throttle.js'
import { speedText } from '../logic/speed.js'
import { configValue } from '../logic/config.js'
import { installDirArgument, installedFolder } from '../logic/installDir.js'
import { StateReporter } from '../logic/tracer.js'
import { readFailure, webAddress } from '../logic/failure.js'
import { proxyAskingSignIn } from '../logic/proxySignIn.js'
import { TimeLeftEstimator, formatAmounts, formatDuration, formatPercent } from '../logic/progress.js'

export const STATE_THROTTLE_MS = 150
export const SPEED_INTERVAL_MS = 1000
// The success view stays this long before the page quits by itself (OK quits at once). A
// screen reader speaks the sentence in about four seconds at its usual rate, after whatever step
// title it was still reading; a slow reader needs as long for a dozen words and a folder path.
// Eight seconds covers both, and the application is starting meanwhile anyway.
export const QUIT_DELAY_MS = 8000
// A screen reader hears at most one progress line in this time; step titles are read at once.
export const ANNOUNCE_INTERVAL_MS = 10_000
const ATTEMPT_VIEWS = ['getInfo', 'download', 'install']
// The views a Cancel of the running attempt is offered on, and the one Pause is.
const CANCEL_VIEWS = ['download', 'install']
// The views where nothing runs.
const SETTLED_VIEWS = ['error', 'cancelled', 'paused', 'success']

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
    // the application archive's address when init knows it (for a manual download)
    initAppUrl: '',
    // what the user asked of the running attempt: 'cancel' or 'pause' until it has ended
    stopping: null,
    // the sentence of the success view, also read out by a screen reader
    successText: '',
    // the run found this release installed and intact, and changed nothing
    alreadyInstalled: false,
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

  // received: all bytes the run reports; own: those that arrived in this attempt. baseline: the
  // bytes the first report of the attempt already counted (kept on disk by an earlier attempt)
  // while the native side does not say how many it kept.
  const meter = { received: 0, own: 0, baseline: null, timer: null }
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
    if (meter.baseline === null) return
    estimator.sample(now(), meter.received, state.totalBytes, meter.own)
    const span = estimator.window()
    state.speedText = span ? speedText(span.bytes, span.ms, locale()) : ''
    if (state.view !== 'download') return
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
        countReceived((state.totalBytes * (progress ?? 0)) / 100, payload.resumed_bytes)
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
        // The statistics of the step say what the downloads took (sent once, on the first one).
        reporter.report('Installing', typeof payload.connections === 'string' && payload.connections
          ? `connections: ${payload.connections}` : '')
        break
      default:
        break
    }
  }

  // Bytes an earlier attempt left on disk are received but did not arrive now: they count for the
  // bar and the time left, never for the speed. A report that says how many there were is
  // exact; without it the first report with a total is taken as what was there before.
  function countReceived(received, resumed) {
    meter.received = received
    state.receivedBytes = received
    if (!(state.totalBytes > 0)) return
    const known = Number.isFinite(resumed) && resumed >= 0
    const first = meter.baseline === null
    if (first) meter.baseline = known ? 0 : received
    meter.own = Math.max(0, received - (known ? resumed : meter.baseline))
    if (first) estimator.sample(now(), meter.received, state.totalBytes, meter.own)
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
    const stopping = state.stopping
    state.stopping = null
    state.waitingHost = ''
    state.secondsLeft = null
    stopSpeedTimer()
    // The run the user stopped ends as a failure of kind cancelled; any other end is reported
    // as it happened (a run that finished or failed before the stop reached it).
    if (payload?.error && payload.kind === 'cancelled' && stopping) {
      if (stopping === 'pause') return enterPaused()
      return enterCancelled()
    }
    state.progress = 100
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
    state.alreadyInstalled = payload?.already_installed === true
    state.successText = successSentence()
    announce(state.successText)
    await reporter.report('Success')
    if (extraInfo) {
      writingExtra = true
      try {
        await invoke('write_extra_app_info', { name: setting('name'), info: JSON.stringify(extraInfo) })
      } catch (e) {
        log.error('write_extra_app_info error:', e)
        return
      } finally {
        writingExtra = false
      }
    }
    successTimer = timers.setTimeout(() => {
      successTimer = null
      quitApp()
    }, QUIT_DELAY_MS)
  }

  function startAttempt({ reinstall = false } = {}) {
    state.proxySignIn = null
    state.alreadyInstalled = false
    state.stopping = null
    state.successText = ''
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
      // A repair: the run installs again what it would otherwise find already in place.
      ...(reinstall ? { reinstall: true } : {}),
    }).catch((e) => {
      log.error('install error:', e)
      if (attempt !== current) return
      endSubscriptions(current)
      attempt = null
      state.stopping = null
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
    meter.received = 0
    meter.own = 0
    meter.baseline = null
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
    // Only an installation under way is worth a question (starting, or running); after a failure,
    // a cancel, a pause or success, and while a stop the user asked for is under way, closing
    // the window quits at once.
    host.onCloseRequested(() => {
      if (SETTLED_VIEWS.includes(state.view) || state.stopping) confirmQuit()
      else state.quitDialogOpen = true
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
    state.initAppUrl = typeof answer.appUrl === 'string' ? answer.appUrl : ''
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

  /** Asks the native side to open an http(s) address; false when it cannot (no such command). */
  async function openAddress(url) {
    const address = webAddress(url)
    if (!address) return false
    try {
      await invoke('open_url', { url: address })
      return true
    } catch (e) {
      log.error('open_url error:', e)
      return false
    }
  }

  /**
   * The error report of the last failure, as the native side has it: `{ sent, text, sha256, bytes }`
   * for one that was sent (sent: true) or would be (false), or null while there is none to show,
   * reports are off, or the command failed or answered something else: the Details stay usable.
   */
  async function errorReportPreview() {
    let answer
    try {
      answer = await invoke('error_report_preview')
    } catch (e) {
      log.error('error_report_preview error:', e)
      return null
    }
    if (!answer || typeof answer !== 'object' || answer.off === true) return null
    const { sent, text, sha256, bytes } = answer
    const sound =
      typeof sent === 'boolean' && typeof text === 'string' && typeof sha256 === 'string' && /^[0-9a-f]{64}$/.test(sha256)
    if (!sound) return null
    return { sent, text, sha256, bytes: Number.isSafeInteger(bytes) ? bytes : null }
  }

  // One quit at a time: OK pressed twice, or a close request while the reading time runs out,
  // must not ask twice. A quit that failed may be asked again.
  let quitting = null
  function quitApp() {
    if (quitting) return quitting
    quitting = invoke('quit_app').catch((e) => {
      log.error('quit_app error:', e)
      quitting = null
    })
    return quitting
  }

  // Quitting during a run stops it first, so that the native side removes what it staged in
  // the time quit_app leaves before the process ends.
  function confirmQuit() {
    stopTimers()
    if (attempt && !state.stopping) invoke('cancel_install').catch((e) => log.error('cancel_install error:', e))
    reporter.report('Quit', state.view)
    return quitApp()
  }

  let successTimer = null
  let writingExtra = false
  function stopTimers() {
    if (successTimer !== null) timers.clearTimeout(successTimer)
    successTimer = null
  }

  function successSentence() {
    const app = setting('name')
    const folder = installedFolder(state.installDir, app)
    // The path is isolated from the sentence's direction, so that a right-to-left sentence
    // keeps its slashes in place.
    const isolated = `\u2068${folder}\u2069`
    if (state.alreadyInstalled) {
      return folder ? t('%{app} is already installed in %{folder}.', { app, folder: isolated }) : t('%{app} is already installed.', { app })
    }
    return folder ? t('%{app} is installed in %{folder}.', { app, folder: isolated }) : t('%{app} is installed.', { app })
  }

  // Pause and Cancel both stop the run natively; the page remembers which one the user meant.
  // A native side that refuses the stop leaves the run going and the controls usable.
  async function stopAttempt(kind) {
    const current = attempt
    if (!current || state.stopping) return
    if (!(kind === 'pause' ? state.view === 'download' : CANCEL_VIEWS.includes(state.view))) return
    state.stopping = kind
    try {
      await invoke('cancel_install')
    } catch (e) {
      log.error('cancel_install error:', e)
      if (attempt === current && state.stopping === kind) state.stopping = null
    }
  }

  function enterPaused() {
    state.view = 'paused'
    state.speedText = ''
    setInfo(t('Paused'))
    return reporter.report('Paused')
  }

  function enterCancelled() {
    state.view = 'cancelled'
    announce(t('The installation was cancelled.'))
    return reporter.report('Cancelled')
  }

  /** Cancel: stops the running attempt; from the paused view, ends what the pause kept waiting. */
  function cancel() {
    if (state.view === 'paused' && !attempt) return enterCancelled()
    return stopAttempt('cancel')
  }

  return {
    state,
    startup,
    startAttempt,
    chooseFolder,
    confirmQuit,
    cancel,
    openAddress,
    errorReportPreview,
    pause: () => stopAttempt('pause'),
    // The kept part files let install go on where the pause left it.
    resume: () => startAttempt(),
    // OK on the success view: quit now rather than after the reading time.
    finish: () => {
      if (state.view !== 'success' || writingExtra) return undefined
      stopTimers()
      return quitApp()
    },
    // Reinstall on the success view of a release found already installed: a repair.
    reinstall: () => {
      if (state.view !== 'success' || !state.alreadyInstalled || writingExtra) return
      stopTimers()
      startAttempt({ reinstall: true })
    },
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
