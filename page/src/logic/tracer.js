const CONFIG_KEY_BY_STATE = {
  Installing: 'install',
  Downloading: 'download',
  Success: 'success',
  Error: 'error',
}

/** The tracking address of one state report, or '' when there is none. */
export function traceAddress(state, traceBase, traceConfig, nowMs) {
  let base = traceBase
  if (!base) {
    const key = CONFIG_KEY_BY_STATE[state]
    base = key ? traceConfig?.[key] : ''
  }
  if (!base) return ''
  return `${base}?state=${state}&nocache=${nowMs}`
}

/**
 * Sends `post_state_to_tracer` once per change of state. The caller supplies what the report
 * needs at the moment it is made (trace base, device id), since init may not have answered yet.
 */
export class StateReporter {
  constructor({ invoke, appInfo, context, now = () => Date.now(), log = console }) {
    this.invoke = invoke
    this.appInfo = appInfo
    this.context = context
    this.now = now
    this.log = log
    this.lastState = null
  }

  report(state, detail = '') {
    if (state === this.lastState) return Promise.resolve()
    this.lastState = state
    const { traceBase, deviceId, trace } = this.context()
    const url = traceAddress(state, traceBase, trace, this.now())
    let call
    try {
      call = Promise.resolve(
        this.invoke('post_state_to_tracer', {
          state,
          appId: this.appInfo.appId ?? '',
          business: this.appInfo.business ?? '',
          deviceId: deviceId || '',
          detail: detail || '',
          url,
        }),
      )
    } catch (e) {
      call = Promise.reject(e)
    }
    return call.then(
      () => undefined,
      (e) => this.log.error('can not postStateToTracker', e),
    )
  }
}
