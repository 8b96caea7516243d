// Authenticated requests, the login test, logout and the password change.

export async function fetchWithAuth(url, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  const hasType = Object.keys(headers).some((k) => k.toLowerCase() === 'content-type');
  if (!hasType) headers['Content-Type'] = 'application/json';
  try {
    const response = await fetch(url, Object.assign({}, options, { headers, credentials: 'same-origin' }));
    if (response.status === 401 || response.status === 403) {
      console.log('Auth failed, redirecting to login');
      window.location.href = '/login';
      return undefined;
    }
    if (!response.ok) {
      const body = await response.clone().text();
      console.error(`Request failed: ${response.status} ${url}`, body);
    }
    return response;
  } catch (err) {
    console.error('Network error:', url, err);
    return undefined;
  }
}

export async function checkAuth() {
  try {
    const response = await fetch('/api/status', { credentials: 'same-origin' });
    if (response.status === 401 || response.status === 403) {
      window.location.href = '/login';
      return false;
    }
    return true;
  } catch (err) {
    window.location.href = '/login';
    return false;
  }
}

export async function logout() {
  try {
    await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' });
  } catch (err) {
    console.error('Logout error:', err);
  }
  window.location.href = '/login';
}

export async function changePassword(oldPassword, newPassword) {
  const response = await fetchWithAuth('/api/change-password', {
    method: 'POST',
    body: JSON.stringify({ old_password: oldPassword, new_password: newPassword }),
  });
  return !!response && response.ok;
}
