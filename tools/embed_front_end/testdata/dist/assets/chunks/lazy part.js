export function later() {
  return "稍後載入";
}
