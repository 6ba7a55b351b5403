/**
 * Leading-and-trailing throttle: the first call of a burst runs at once; calls inside the
 * window are held back and only the latest runs when the window ends, which opens a new window.
 * cancel() drops a held-back call; flush() runs it now and closes the window.
 */
export function throttle(fn, wait, timers = globalThis) {
  let timer = null
  let heldArgs = null

  function windowEnded() {
    timer = null
    if (heldArgs) {
      const args = heldArgs
      heldArgs = null
      timer = timers.setTimeout(windowEnded, wait)
      fn(...args)
    }
  }

  function throttled(...args) {
    if (timer === null) {
      timer = timers.setTimeout(windowEnded, wait)
      fn(...args)
    } else {
      heldArgs = args
    }
  }

  throttled.cancel = () => {
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
    heldArgs = null
  }
  throttled.flush = () => {
    const args = heldArgs
    throttled.cancel()
    if (args) fn(...args)
  }
  return throttled
}

/**
 * A throttle for reports that carry a kind and a value. A call whose kind differs from the one
 * before it is never held back: a held-back call of the old kind runs first (so its latest value
 * is not lost), then the new one at once, and a new window opens. Only repeated values of one
 * kind are thinned out, so every change of kind is seen once and in order.
 */
export function throttleValues(fn, wait, kindOf, timers = globalThis) {
  let lastKind
  let started = false
  const thinned = throttle(fn, wait, timers)

  function throttled(...args) {
    const kind = kindOf(...args)
    if (started && kind === lastKind) return thinned(...args)
    started = true
    lastKind = kind
    thinned.flush()
    return thinned(...args)
  }
  throttled.cancel = () => thinned.cancel()
  return throttled
}
