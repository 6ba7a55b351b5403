/** The average download speed since the attempt started, as "512.00 KB/s" or "1.25 MB/s". */
export function speedText(downloadedBytes, elapsedMs) {
  const seconds = elapsedMs / 1000
  let value = downloadedBytes / 1024 / seconds
  if (!Number.isFinite(value) || value < 0) value = 0
  let unit = 'KB/s'
  if (value > 1000) {
    value /= 1024
    unit = 'MB/s'
  }
  return `${value.toFixed(2)} ${unit}`
}
