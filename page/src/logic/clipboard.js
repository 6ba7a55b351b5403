// The asynchronous clipboard needs a secure context, which the installer's own page scheme may
// not be; the old copy command through a hidden text area works there.
export async function copyText(text, doc = document) {
  try {
    await navigator.clipboard.writeText(text)
    return true
  } catch {
    // fall through to the copy command
  }
  const active = doc.activeElement
  const area = doc.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.setAttribute('aria-hidden', 'true')
  area.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;'
  doc.body.appendChild(area)
  area.select()
  let copied = false
  try {
    copied = doc.execCommand('copy')
  } catch {
    copied = false
  }
  area.remove()
  active?.focus?.({ preventScroll: true })
  return copied
}
