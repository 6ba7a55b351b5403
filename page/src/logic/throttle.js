/**
 * Leading-and-trailing throttle: the first call of a burst runs at once; calls inside the
 * window are held back and only the latest runs when the window ends, which opens a new window.
 * cancel() drops a held-back call.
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
  return throttled
}
