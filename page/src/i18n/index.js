import { createI18n } from 'vue-i18n'
import { selectLocale } from '../logic/locale.js'

const files = import.meta.glob('./locales/*.json', { eager: true, import: 'default' })

/** The 48 message tables, keyed by locale code (file name). */
export const baseMessages = Object.fromEntries(
  Object.entries(files).map(([file, table]) => [file.replace(/^.*\/(.+)\.json$/, '$1'), table]),
)

/** The message tables with the product's own texts merged into the locale of the same code. */
export function mergeProductTexts(base, productLocale = {}) {
  const merged = {}
  for (const [code, table] of Object.entries(base)) merged[code] = { ...table }
  for (const [code, texts] of Object.entries(productLocale)) {
    merged[code] = { ...(merged[code] ?? {}), ...texts }
  }
  return merged
}

const PLACEHOLDER = /%\{(\w+)\}/g

/**
 * Our tables use only "%{name}" placeholders; every other character is literal, so a translation
 * may contain braces, "@" or "|" without being read as message syntax.
 */
export function compileMessage(message) {
  if (typeof message !== 'string') return () => ''
  return (ctx) => {
    const values = ctx?.values ?? {}
    return message.replace(PLACEHOLDER, (whole, name) =>
      Object.hasOwn(values, name) ? String(values[name]) : whole,
    )
  }
}

export function setupI18n({ languageTag, productLocale }) {
  const messages = mergeProductTexts(baseMessages, productLocale)
  const code = selectLocale(languageTag, Object.keys(baseMessages))
  const locale = Object.hasOwn(messages, code) ? code : 'en'
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages,
    missingWarn: false,
    fallbackWarn: false,
    messageCompiler: compileMessage,
  })
}

/** Translates a key, or shows the text as it is when no table has it (native failure texts). */
export function lookup(i18n, text) {
  if (!text) return ''
  const { t, locale, getLocaleMessage } = i18n.global
  // Keys are plain texts (with dots and blanks), so look them up directly, not as paths.
  const known = [locale.value, 'en'].some((code) => Object.hasOwn(getLocaleMessage(code) ?? {}, text))
  return known ? t(text) : text
}
