import { h } from 'vue'

const svg = (width, height, viewBox, children) => () =>
  h('svg', { width, height, viewBox, 'aria-hidden': 'true', class: 'icon' }, children)

export const CrossIcon = svg(24, 24, '0 0 24 24', [
  h('path', { d: 'M6.5 6.5l11 11M17.5 6.5l-11 11', stroke: '#000000e6', 'stroke-width': 1.6, 'stroke-linecap': 'round', fill: 'none' }),
])

export const ChevronIcon = svg(12, 7, '0 0 12 7', [
  h('path', { d: 'M1 1l5 5 5-5', stroke: '#00000099', 'stroke-width': 1.4, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', fill: 'none' }),
])

export const InfoIcon = svg(32, 32, '0 0 32 32', [
  h('circle', { cx: 16, cy: 16, r: 13.5, stroke: '#00000099', 'stroke-width': 2, fill: 'none' }),
  h('circle', { cx: 16, cy: 10.5, r: 1.6, fill: '#00000099' }),
  h('path', { d: 'M16 14.5v9', stroke: '#00000099', 'stroke-width': 2.4, 'stroke-linecap': 'round' }),
])

export const DotsIcon = svg(16, 16, '0 0 16 16', [
  h('circle', { cx: 3, cy: 8, r: 1.5, fill: 'currentColor' }),
  h('circle', { cx: 8, cy: 8, r: 1.5, fill: 'currentColor' }),
  h('circle', { cx: 13, cy: 8, r: 1.5, fill: 'currentColor' }),
])

export const PauseIcon = svg(12, 12, '0 0 12 12', [
  h('rect', { x: 2, y: 1.5, width: 2.6, height: 9, rx: 0.6, fill: 'currentColor' }),
  h('rect', { x: 7.4, y: 1.5, width: 2.6, height: 9, rx: 0.6, fill: 'currentColor' }),
])

export const PlayIcon = svg(12, 12, '0 0 12 12', [h('path', { d: 'M3 1.6v8.8L10.4 6z', fill: 'currentColor' })])
