const PREFIXES = ['en', 'fr', 'de', 'it', 'es', 'pt']

/** Maps the webview's preferred language tag to a message-table code. */
export function selectLocale(tag) {
  if (!tag) return 'en'
  if (tag === 'zh-CN') return 'zh_CN'
  if (tag === 'zh-TW') return 'zh_TW'
  const prefix = PREFIXES.find((p) => tag.startsWith(p))
  return prefix ?? tag
}
