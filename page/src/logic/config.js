/**
 * A product setting: the top-level value unless it is absent or an empty text, else the value of
 * the macOS platform block (the only platform this installer runs on).
 */
export function configValue(appInfo, key) {
  const top = appInfo?.[key]
  if (top !== undefined && top !== null && top !== '') return top
  return appInfo?.mac?.[key]
}
