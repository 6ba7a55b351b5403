// Open modal dialogs, oldest first. The one opened last is drawn on top, takes Escape and keeps
// Tab inside itself; closing it hands focus back to whatever had it when the dialog opened.
const stack = []
let order = 0
let listening = false

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])'

export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0)
}

function onKeydown(e) {
  const top = stack.at(-1)
  if (!top) return
  if (e.key === 'Escape') {
    e.preventDefault()
    e.stopPropagation()
    top.onEscape()
    return
  }
  if (e.key !== 'Tab') return
  const items = focusables(top.el)
  if (items.length === 0) {
    e.preventDefault()
    return
  }
  const first = items[0]
  const last = items.at(-1)
  const inside = top.el.contains(document.activeElement)
  if (e.shiftKey && (!inside || document.activeElement === first)) {
    e.preventDefault()
    last.focus()
  } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
    e.preventDefault()
    first.focus()
  }
}

// Focus that lands outside the top dialog (a click on the page behind, a script) goes back in.
function onFocusin(e) {
  const top = stack.at(-1)
  if (top && !top.el.contains(e.target)) (focusables(top.el)[0] ?? top.el).focus()
}

/** Registers an opened dialog element; returns its stacking level and a function that closes it. */
export function pushDialog(el, { onEscape, initialFocus }) {
  if (!listening) {
    document.addEventListener('keydown', onKeydown, true)
    document.addEventListener('focusin', onFocusin)
    listening = true
  }
  const entry = { el, onEscape, opener: document.activeElement, z: 100 + ++order }
  stack.push(entry)
  const target = (initialFocus && el.querySelector(initialFocus)) || focusables(el)[0] || el
  target.focus({ preventScroll: true })
  return {
    z: entry.z,
    remove() {
      const index = stack.indexOf(entry)
      if (index < 0) return
      stack.splice(index, 1)
      const next = stack.at(-1)
      const opener = entry.opener
      if (opener?.isConnected && opener !== document.body && (!next || next.el.contains(opener))) {
        opener.focus({ preventScroll: true })
      } else if (next && !next.el.contains(document.activeElement)) {
        ;(focusables(next.el)[0] ?? next.el).focus({ preventScroll: true })
      }
    },
  }
}

export const openDialogs = () => stack.length
