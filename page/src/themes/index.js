import blue from './blue.css?url'
import cyan from './cyan.css?url'
import green from './green.css?url'
import orange from './orange.css?url'

export const THEME_STYLESHEETS = { blue, cyan, green, orange }

/** The theme's name (also its picture folder) and the stylesheet that serves it. */
export function resolveTheme(theme) {
  const name = theme === undefined || theme === null || theme === '' ? 'blue' : String(theme)
  const sheet = Object.hasOwn(THEME_STYLESHEETS, name) ? name : 'blue'
  return { name, sheet, stylesheet: THEME_STYLESHEETS[sheet] }
}

/** Adds the theme stylesheet to the document and settles when it has loaded (or failed). */
export function loadThemeStylesheet(doc, href) {
  return new Promise((resolve) => {
    const link = doc.createElement('link')
    link.rel = 'stylesheet'
    link.href = href
    link.dataset.theme = ''
    link.onload = () => resolve(true)
    link.onerror = () => resolve(false)
    doc.head.appendChild(link)
  })
}
